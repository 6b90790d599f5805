// SPDX-License-Identifier: GPL-3.0-or-later
// The Pd help patches as a patcher sees them: each box's place and size
// from the patch file, with Pd's metrics for font size 12, none over
// another and all within its canvas; and each help patch naming every
// inlet and outlet with its assist text.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "class_list.h"
#include "reverb/default_decay.h"
#include "tests/support.h"

namespace {

// Pd 0.53's font size 12 at zoom 1: a character 7 pixels wide, a line 16
// high; a box adds 2 pixels of margin on each side, a message box its
// 8-pixel flag on the right. Boxes wrap at 60 characters unless their
// width is fixed (", f N").
const int FONT_SIZE = 12;
const int CHAR_WIDTH = 7;
const int LINE_HEIGHT = 16;
const int MARGIN = 2;
const int MESSAGE_FLAG = 8;
const int DEFAULT_WRAP = 60;

struct Box {
    std::string text;  // as shown, for the messages
    int x, y, width, height;
};

struct Canvas {
    std::string name;
    int width = 0, height = 0, font = 0;
    std::vector<Box> boxes;
};

// The records of a patch file: split at each unescaped ";", newlines read
// as blanks, an unescaped "," an atom of its own.
std::vector<std::vector<std::string>> records_of(const std::string &patch) {
    std::vector<std::vector<std::string>> records;
    std::string record;
    for (size_t k = 0; k < patch.size(); ++k) {
        char c = patch[k];
        if (c == '\\' && k + 1 < patch.size()) {
            record += c;
            record += patch[++k];
        } else if (c == ',') {
            // A comma of the file's own (", f N", a fixed width) is an atom.
            record += " , ";
        } else if (c == ';') {
            std::istringstream words(record);
            std::vector<std::string> atoms;
            std::string atom;
            while (words >> atom) atoms.push_back(atom);
            if (!atoms.empty()) records.push_back(atoms);
            record.clear();
        } else {
            record += c == '\n' ? ' ' : c;
        }
    }
    return records;
}

// The lines a box shows: its atoms unescaped, a line break after each ";",
// words wrapped at `wrap` characters (a longer word is cut).
std::vector<std::string> shown_lines(const std::vector<std::string> &atoms, int wrap) {
    std::vector<std::string> lines(1);
    for (std::string atom : atoms) {
        std::string shown;
        for (size_t k = 0; k < atom.size(); ++k) {
            if (atom[k] == '\\' && k + 1 < atom.size()) ++k;
            shown += atom[k];
        }
        while (!shown.empty()) {
            std::string &line = lines.back();
            long room = static_cast<long>(wrap) - static_cast<long>(line.size()) - (line.empty() ? 0 : 1);
            if (static_cast<long>(shown.size()) <= room) {
                line += (line.empty() ? "" : " ") + shown;
                shown.clear();
            } else if (line.empty()) {
                line = shown.substr(0, wrap);
                shown = shown.substr(wrap);
                lines.emplace_back();
            } else {
                lines.emplace_back();
            }
        }
        if (atom == "\\;") lines.emplace_back();
    }
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    return lines;
}

// A box of kind "obj", "msg", "text" or "restore" at atoms[2], atoms[3],
// its contents from `first` on.
Box box_of(const std::vector<std::string> &atoms, size_t first, const std::string &kind) {
    std::vector<std::string> contents(atoms.begin() + first, atoms.end());
    int fixed = 0;
    if (contents.size() >= 3 && contents[contents.size() - 3] == "," && contents[contents.size() - 2] == "f") {
        fixed = std::stoi(contents.back());
        contents.resize(contents.size() - 3);
    }
    std::vector<std::string> lines = shown_lines(contents, fixed > 0 ? fixed : DEFAULT_WRAP);
    size_t longest = 0;
    std::string text;
    for (const auto &line : lines) {
        longest = std::max(longest, line.size());
        text += (text.empty() ? "" : " ") + line;
    }
    int characters = fixed > 0 ? fixed : static_cast<int>(longest);
    Box box{text, std::stoi(atoms[2]), std::stoi(atoms[3]), characters * CHAR_WIDTH + 2 * MARGIN,
            static_cast<int>(lines.size()) * LINE_HEIGHT + 2 * MARGIN};
    if (kind == "msg") box.width += MESSAGE_FLAG;
    return box;
}

// Every canvas of a patch, the main one first, each with its boxes.
std::vector<Canvas> canvases_of(const std::string &patch) {
    std::vector<Canvas> done;
    std::vector<Canvas> open;
    for (const auto &atoms : records_of(patch)) {
        if (atoms.size() >= 7 && atoms[0] == "#N" && atoms[1] == "canvas") {
            Canvas canvas;
            canvas.width = std::stoi(atoms[4]);
            canvas.height = std::stoi(atoms[5]);
            // The main canvas ends with its font size, a subpatch with its
            // name and whether it is open.
            if (open.empty()) {
                canvas.font = std::stoi(atoms[6]);
                canvas.name = "main";
            } else {
                canvas.font = open.front().font;
                canvas.name = atoms[6];
            }
            open.push_back(canvas);
            continue;
        }
        if (atoms.size() < 4 || atoms[0] != "#X" || open.empty()) continue;
        const std::string &kind = atoms[1];
        if (kind == "restore") {
            done.push_back(open.back());
            open.pop_back();
            if (open.empty()) break;
            open.back().boxes.push_back(box_of(atoms, 4, "obj"));
        } else if (kind == "obj" || kind == "msg" || kind == "text") {
            open.back().boxes.push_back(box_of(atoms, 4, kind));
        }
    }
    for (auto &canvas : open) done.push_back(canvas);
    std::rotate(done.rbegin(), done.rbegin() + 1, done.rend());
    return done;
}

// What a patcher would see wrong: boxes over one another or past the edge
// of their canvas, one line each.
std::vector<std::string> layout_faults(const std::string &patch) {
    std::vector<std::string> faults;
    for (const Canvas &canvas : canvases_of(patch)) {
        if (canvas.font != FONT_SIZE) {
            faults.push_back(canvas.name + ": font size " + std::to_string(canvas.font) + ", not 12");
            continue;
        }
        for (size_t a = 0; a < canvas.boxes.size(); ++a) {
            const Box &box = canvas.boxes[a];
            if (box.x < 0 || box.y < 0 || box.x + box.width > canvas.width || box.y + box.height > canvas.height) {
                faults.push_back(canvas.name + ": '" + box.text + "' reaches past the canvas");
            }
            for (size_t b = a + 1; b < canvas.boxes.size(); ++b) {
                const Box &other = canvas.boxes[b];
                if (box.x < other.x + other.width && other.x < box.x + box.width && box.y < other.y + other.height &&
                    other.y < box.y + box.height) {
                    faults.push_back(canvas.name + ": '" + box.text + "' overlaps '" + other.text + "'");
                }
            }
        }
    }
    return faults;
}

std::string slurp(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string help_path(const std::string &name) {
    return std::string(MSP_SOURCE_DIR) + "/pd/help/" + name + "-help.pd";
}

// The shown texts of every comment in a patch, subpatches included.
std::vector<std::string> comments_of(const std::string &patch) {
    std::vector<std::string> comments;
    for (const auto &atoms : records_of(patch)) {
        if (atoms.size() >= 4 && atoms[0] == "#X" && atoms[1] == "text")
            comments.push_back(box_of(atoms, 4, "text").text);
    }
    return comments;
}

bool has_comment_starting(const std::vector<std::string> &comments, const std::string &start) {
    for (const auto &comment : comments) {
        if (comment.rfind(start, 0) == 0) return true;
    }
    return false;
}

struct LayoutCase {
    const char *what;
    const char *patch;
    std::vector<std::string> faults;
};

TEST(PdHelpLayout, FindsWhatAPatcherWouldSeeWrong) {
    const LayoutCase cases[] = {
        {"apart", "#N canvas 0 0 400 300 12;\n#X obj 10 10 osc~ 440;\n#X obj 10 40 dac~;\n", {}},
        // "osc~ 440" is 8 * 7 + 4 = 60 pixels wide and 20 high.
        {"side by side", "#N canvas 0 0 400 300 12;\n#X obj 10 10 osc~ 440;\n#X obj 70 10 dac~;\n", {}},
        {"one pixel over",
         "#N canvas 0 0 400 300 12;\n#X obj 10 10 osc~ 440;\n#X obj 69 29 dac~;\n",
         {"main: 'osc~ 440' overlaps 'dac~'"}},
        // 70 characters wrap at 60 into a second line, down to y 10 + 36.
        {"a long comment wraps into the box below",
         "#N canvas 0 0 600 300 12;\n#X text 10 10 aaaaaaaaaa aaaaaaaaaa aaaaaaaaaa aaaaaaaaaa aaaaaaaaaa "
         "aaaaaaaaaa aaaaaaaaa;\n#X obj 10 40 dac~;\n",
         {"main: 'aaaaaaaaaa aaaaaaaaaa aaaaaaaaaa aaaaaaaaaa aaaaaaaaaa aaaaaaaaaa aaaaaaaaa' overlaps 'dac~'"}},
        {"a fixed width wraps earlier",
         "#N canvas 0 0 600 300 12;\n#X text 10 10 one two three four, f 10;\n#X obj 10 40 dac~;\n",
         {"main: 'one two three four' overlaps 'dac~'"}},
        {"a full line wraps the next word",
         "#N canvas 0 0 600 300 12;\n#X text 10 10 aaaa bbbb cccc, f 9;\n#X obj 10 30 dac~;\n",
         {"main: 'aaaa bbbb cccc' overlaps 'dac~'"}},
        // "; pd dsp 1" shows two lines: 36 high, 8 * 7 + 4 + 8 wide.
        {"a message's semicolon starts a line",
         "#N canvas 0 0 400 300 12;\n#X msg 10 10 \\; pd dsp 1;\n#X obj 10 45 dac~;\n#X obj 77 10 dac~;\n",
         {"main: '; pd dsp 1' overlaps 'dac~'", "main: '; pd dsp 1' overlaps 'dac~'"}},
        {"past the right edge",
         "#N canvas 0 0 100 300 12;\n#X obj 50 10 osc~ 440;\n",
         {"main: 'osc~ 440' reaches past the canvas"}},
        {"past the bottom",
         "#N canvas 0 0 400 300 12;\n#X obj 10 281 dac~;\n",
         {"main: 'dac~' reaches past the canvas"}},
        {"a subpatch on its own canvas",
         "#N canvas 0 0 400 300 12;\n#N canvas 0 0 100 100 inner 0;\n#X obj 10 90 inlet~;\n"
         "#X restore 10 10 pd inner;\n#X obj 10 20 dac~;\n",
         {"main: 'pd inner' overlaps 'dac~'", "inner: 'inlet~' reaches past the canvas"}},
        {"another font size", "#N canvas 0 0 400 300 10;\n#X obj 10 10 dac~;\n", {"main: font size 10, not 12"}},
    };
    for (const auto &c : cases) EXPECT_EQ(layout_faults(c.patch), c.faults) << c.what;
}

TEST(PdHelpLayout, EveryHelpPatchHasItsBoxesApartAndWithinItsCanvas) {
    for (const auto &facts : msp::class_list::CLASSES) {
        std::string patch = slurp(help_path(facts.name));
        ASSERT_FALSE(patch.empty()) << help_path(facts.name);
        EXPECT_EQ(layout_faults(patch), std::vector<std::string>{}) << facts.name;
    }
}

// The spectral examples and their abstractions, laid out as tidily.
TEST(PdHelpLayout, EveryExamplePatchHasItsBoxesApartAndWithinItsCanvas) {
    const std::string folder = std::string(MSP_SOURCE_DIR) + "/pd/examples";
    std::vector<std::string> names;
    if (DIR *listing = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".pd") == 0) names.push_back(name);
        }
        closedir(listing);
    }
    EXPECT_EQ(names.size(), 6u);
    for (const auto &name : names) {
        EXPECT_EQ(layout_faults(slurp(folder + "/" + name)), std::vector<std::string>{}) << name;
    }
}

// Every help patch lists each inlet and outlet as "inlet K: " or
// "outlet K: " and its assist text, as msphost info shows them.
TEST(PdHelpLayout, EveryHelpPatchNamesItsInletsAndOutletsWithTheirAssistTexts) {
    for (const auto &facts : msp::class_list::CLASSES) {
        std::vector<std::string> comments = comments_of(slurp(help_path(facts.name)));
        msp::test::CommandResult info = msp::test::msphost(std::string("info ") + facts.name);
        ASSERT_EQ(info.exit_code, 0) << facts.name;
        int listed = 0;
        for (const auto &line : msp::test::lines_of(info.out)) {
            if (line.rfind("inlet ", 0) != 0 && line.rfind("outlet ", 0) != 0) continue;
            ++listed;
            EXPECT_TRUE(has_comment_starting(comments, line)) << facts.name << " lacks '" << line << "'";
        }
        EXPECT_EQ(listed, facts.inlets + facts.outlets) << facts.name;
    }
}

// Only 0 + 0i gives zeros; one zero part takes the arithmetic like any other.
TEST(PdHelpLayout, TheDividersSayThatOnlyAZeroDivisorGivesZeros) {
    for (const char *name : {"zratio~", "zrecip~"}) {
        std::string said;
        for (const auto &comment : comments_of(slurp(help_path(name)))) said += comment + "\n";
        EXPECT_NE(said.find("Only a zero"), std::string::npos) << name;
        EXPECT_NE(said.find("gives zeros at both outlets"), std::string::npos) << name;
        EXPECT_NE(said.find("with one zero part is"), std::string::npos) << name;
    }
}

TEST(PdHelpLayout, TheReverbSaysWhatItTakesAndGives) {
    std::string said;
    for (const auto &comment : comments_of(slurp(help_path("platetank~")))) said += comment + "\n";
    for (const char *words : {"wet signal only", "decay time in milliseconds", "greater than 0", "float", "int"}) {
        EXPECT_NE(said.find(words), std::string::npos) << words;
    }
    char default_decay[96];
    snprintf(default_decay, sizeof default_decay, "creation argument: the decay time in ms (%g when it is missing",
             PLATETANK_DEFAULT_DECAY_MS);
    EXPECT_NE(said.find(default_decay), std::string::npos) << "the help patch lacks '" << default_decay << "'";
}

}  // namespace
