#include "persistence/state_table.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/printed_value.h"

namespace quorvel {
namespace {

using Model = std::map<std::string, std::string>;

// Every read of the table against the std::map it should equal.
void expectSame(const StateTable& table, const Model& model) {
  ASSERT_EQ(table.size(), model.size());
  EXPECT_EQ(table.empty(), model.empty());
  EXPECT_TRUE(std::equal(table.begin(), table.end(), model.begin(), model.end()));
  EXPECT_EQ(StateTable(model), table);
}

std::string keyOf(int i) { return "k" + std::to_string(i); }

// Random sets and erases over a small key space, checked against a std::map
// after every step; copies taken along the way keep what they held.
TEST(StateTable, BehavesAsAnOrderedMapAndCopiesKeepWhatTheyHeld) {
  std::mt19937 random(12345);
  StateTable table;
  Model model;
  std::vector<std::pair<StateTable, Model>> copies;
  for (int step = 0; step < 4000; ++step) {
    const std::string key = keyOf(static_cast<int>(random() % 300));
    if (random() % 3 == 0) {
      EXPECT_EQ(table.erase(key), model.erase(key));
    } else {
      const std::string value = "v" + std::to_string(random() % 5);
      table.set(key, value);
      model[key] = value;
    }
    if (step % 97 == 0) copies.emplace_back(table, model);
    ASSERT_EQ(table.size(), model.size()) << step;
  }
  expectSame(table, model);
  for (const auto& [copy, then] : copies) expectSame(copy, then);

  // Lookups, and iteration onward from a found entry.
  for (int i = 0; i < 300; ++i) {
    const std::string key = keyOf(i);
    const auto m = model.find(key);
    ASSERT_EQ(table.count(key), model.count(key)) << key;
    if (m == model.end()) {
      EXPECT_EQ(table.find(key), table.end());
      EXPECT_EQ(table.lookup(key), nullptr);
      EXPECT_THROW(table.at(key), std::out_of_range);
      continue;
    }
    EXPECT_EQ(table.at(key), m->second);
    EXPECT_EQ(*table.lookup(key), m->second);
    EXPECT_TRUE(std::equal(table.find(key), table.end(), m, model.end())) << key;
  }
}

// Keys added in order stay a balanced tree: an unbalanced one would be
// deeper than the iterator's path and fail to iterate.
TEST(StateTable, KeysAddedInOrderAndRemovedInOrderStayBalanced) {
  for (const bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    StateTable table;
    Model model;
    for (int i = 0; i < 20000; ++i) {
      const std::string key = keyOf(100000 + (ascending ? i : 20000 - i));
      table.set(key, "x");
      model[key] = "x";
    }
    expectSame(table, model);
    for (int i = 0; i < 15000; ++i) {
      const std::string key = keyOf(100000 + (ascending ? i : 20000 - i));
      table.erase(key);
      model.erase(key);
    }
    expectSame(table, model);
  }
}

TEST(StateTable, MadeFilteredAndPrintedAsTheMapItStandsFor) {
  // As for a std::map made from the same list, the first of equal keys counts.
  const StateTable listed{{"b", "2"}, {"a", "1"}, {"b", "3"}};
  EXPECT_EQ(listed, StateTable(Model{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(StateTable{}, StateTable(Model{}));
  EXPECT_NE(listed, (StateTable{{"a", "1"}, {"b", "3"}}));

  const Model printed = {{"q", "\"\n\xE9"}, {"", ""}, {"fight.x", "1"}};
  EXPECT_EQ(show(StateTable(printed)), show(printed));
  EXPECT_EQ(show(StateTable{}), "fromList []");

  const StateTable day{{"fight.a", "1"}, {"b", "2"}, {"fight.c", "3"}, {"d", "4"}};
  const StateTable kept = day.filtered([](const std::string& key) { return key.rfind("fight.", 0) != 0; });
  EXPECT_EQ(kept, (StateTable{{"b", "2"}, {"d", "4"}}));
  EXPECT_EQ(day.size(), 4u);

  // Setting the value a key has already is no change.
  StateTable same = day;
  same.set("b", "2");
  EXPECT_EQ(same, day);
  EXPECT_EQ(same.erase("absent"), 0u);
  EXPECT_EQ(same.size(), 4u);
}

}  // namespace
}  // namespace quorvel
