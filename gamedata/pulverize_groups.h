// The pulverize groups, cache/data/pulverize-groups, cut out of the
// "var worthless", "var groupList" and "var groupNames" parts of a user
// script (the script is never run).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// (group name, item ids); the same id may occur twice in a group.
using PulverizeGroup = std::pair<std::string, std::vector<std::int64_t>>;

inline constexpr const char* kPulverizeGroupsFile = "cache/data/pulverize-groups";

// One group per quoted name of the one "var groupNames" line, in order. The
// group "Worthless" starts with the ids of the worthless block; every group
// then gets the items whose first listed group index is its position. Throws
// InternalError when there is no "var groupNames" line or more than one, and
// "Error parsing pulverize data" for a group-list entry that does not begin
// with a digit inside its brackets. An item id beyond 2^53, which scripts
// could not hold exactly, is dropped with a printed line.
std::vector<PulverizeGroup> parse_pulverize_groups(std::string_view script);

// Writes cache/data/pulverize-groups; no groups keeps the previous file.
void save_pulverize_groups(const std::vector<PulverizeGroup>& groups);

// The groups of cache/data/pulverize-groups in file order, as read_data_file
// reads them (a missing or malformed file throws).
std::vector<PulverizeGroup> read_pulverize_groups();

}  // namespace quorvel
