# SPDX-License-Identifier: GPL-3.0-or-later
# Every example of docs/python.md typed into python3 gives what the page shows.
import doctest
import re


def test_the_python_page_runs_as_shown(source_dir):
    path = source_dir / "docs" / "python.md"
    # A code fence closes an example's output, as a blank line does.
    text = re.sub(r"^```.*$", "", path.read_text(), flags=re.MULTILINE)
    test = doctest.DocTestParser().get_doctest(text, {}, path.name, str(path), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert len(test.examples) > 30 and runner.failures == 0
