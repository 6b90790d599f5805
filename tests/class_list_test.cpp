// SPDX-License-Identifier: GPL-3.0-or-later
// classes.txt against what is built: the plug-in folder holds exactly its
// classes, each with the inlets, outlets and number handlers its row says,
// and the reference table has a routine for each.
#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "class_list.h"
#include "reference/reference.h"
#include "tests/support.h"

namespace msp::test {
namespace {

using class_list::CLASSES;
using class_list::ClassFacts;

// The tests take the rows of CLASSES as the expectation and hold them against a fixed name list,
// the shared objects on disk, a live object of each class and the reference routines. listed_names
// feeds the first two comparisons, and assist_text reads the texts for the third. A class added to
// the table therefore also needs a built plug-in, a reference routine and a place in the fixed
// list.
class ClassListTest : public RuntimeTest {};

std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (const ClassFacts &facts : CLASSES) names.push_back(facts.name);
    return names;
}

// The assist text of inlet or outlet `index` (selector 1 or 2).
std::string assist_text(Object &object, int32_t selector, int32_t index) {
    // Zeroed, so that an assist call that writes nothing gives an empty string, which fails the
    // prefix checks below.
    char buffer[128] = {};
    Runtime::get().assist(object, selector, index, buffer);
    return buffer;
}

// The classes the collection ships, stated here apart from classes.txt as
// the outside check of the list itself: adding or removing a class changes
// this test on purpose.
TEST_F(ClassListTest, ListsTheCollectionsClassesInItsOrder) {
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"platetank~", "binlevel~", "framelevel~", "levelrect~",
                                                        "ztimes~", "zratio~", "zrecip~"}));
}

TEST_F(ClassListTest, FindsEachClassByItsName) {
    for (const ClassFacts &facts : CLASSES) EXPECT_EQ(class_list::find(facts.name), &facts) << facts.name;
    EXPECT_EQ(class_list::find("zratio"), nullptr);
}

TEST_F(ClassListTest, ThePluginFolderHoldsExactlyTheListedClasses) {
    std::set<std::string> built;
    DIR *folder = opendir(MSP_PLUGIN_DIR);
    ASSERT_NE(folder, nullptr) << MSP_PLUGIN_DIR;
    while (const dirent *entry = readdir(folder)) {
        std::string file = entry->d_name;
        if (file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0)
            built.insert(file.substr(0, file.size() - 3));
    }
    closedir(folder);
    std::vector<std::string> names = listed_names();
    EXPECT_EQ(built, std::set<std::string>(names.begin(), names.end()));
}

TEST_F(ClassListTest, EachPluginHasTheInletsOutletsAndHandlersOfItsRow) {
    for (const ClassFacts &facts : CLASSES) {
        SCOPED_TRACE(facts.name);
        PluginClass &plugin = load(facts.name);
        EXPECT_EQ(plugin.name, facts.name);
        EXPECT_TRUE(plugin.signal_class);
        Object &object = runtime.create(plugin);
        EXPECT_EQ(object.signal_inlets(), facts.inlets);
        EXPECT_EQ(object.outlets(), facts.outlets);
        for (int k = 0; k < facts.inlets; ++k) {
            std::string begins = std::string("(") + facts.inlet_kinds[k] + ") ";
            // rfind from position 0 can match only at the start, so 0 means the text begins with
            // the kind in parentheses.
            EXPECT_EQ(assist_text(object, 1, k).rfind(begins, 0), 0u) << "inlet " << k;
        }
        for (int k = 0; k < facts.outlets; ++k) {
            std::string begins = std::string("(") + facts.outlet_kinds[k] + ") ";
            EXPECT_EQ(assist_text(object, 2, k).rfind(begins, 0), 0u) << "outlet " << k;
        }
        EXPECT_EQ(plugin.float_handler != nullptr, facts.rules.numbers);
        EXPECT_EQ(plugin.int_handler != nullptr, facts.rules.numbers);
        runtime.destroy(object);
    }
}

TEST_F(ClassListTest, EachClassHasAReferenceRoutineOfItsOwn) {
    std::set<PerformRoutine> routines;
    for (const ClassFacts &facts : CLASSES) {
        PerformRoutine routine = reference::perform_routine(facts.name);
        EXPECT_NE(routine, nullptr) << facts.name;
        routines.insert(routine);
    }
    // The set merges equal pointers, so two classes sharing a routine would leave it smaller than
    // COUNT.
    EXPECT_EQ(routines.size(), static_cast<size_t>(class_list::COUNT));
    EXPECT_EQ(reference::perform_routine("doubler~"), nullptr);
}

}  // namespace
}  // namespace msp::test
