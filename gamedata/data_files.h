// When the cached game data files are refreshed, and the loader that fetches,
// parses and writes them all.
//
// Two markers, both the shown pair (agent, moment) without a final line feed:
// cache/data/last_update after a successful update ("failed" after a failed
// one) and cache/data/last_attempt before every update. An update runs when
// the success marker is not fresh (written by this version less than a day
// ago) and the attempt marker is not fresh either (less than two hours), so
// a failed update is retried after two hours and a new version updates at
// once. Nothing is locked: concurrent checks may run concurrent downloads,
// and each cached file is replaced as a whole, so readers see the old or the
// new file. All paths are relative to the working directory.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/printed_value.h"

namespace quorvel {

inline constexpr const char* kLastUpdateMarker = "cache/data/last_update";
inline constexpr const char* kLastAttemptMarker = "cache/data/last_attempt";
inline constexpr std::chrono::seconds kUpdateFreshFor{60 * 60 * 24};
inline constexpr std::chrono::seconds kAttemptFreshFor{60 * 120};

// What checkMarker found: whether an update is wanted, and the marker's age.
struct MarkerCheck {
  bool update_wanted = true;
  std::optional<TimeDiff> age;  // absent when the marker is missing or unreadable
};

// The marker at `path` against `now`: fresh when it reads as a pair of this
// program's user agent and a moment less than `fresh_for` before now (a
// moment in the future is fresh too). A missing or unreadable marker wants an
// update with no age; a file that exists but cannot be read throws.
MarkerCheck checkMarker(const std::string& path, TimePoint now, std::chrono::seconds fresh_for);

// update_data_files_at with the wall clock.
void update_data_files();

// False when an earlier check found that no update is due before `now` and
// neither marker has changed since (one stat each): the caller may skip the
// check. True whenever a check could decide otherwise.
bool data_files_update_may_be_due(TimePoint now);

// Runs the update when both markers are stale, printing its progress. A
// failure of the loader is caught: "Failed to update data files: <failure>"
// is printed and last_update becomes "failed"; the call then returns
// normally. Creates cache/data and cache/files when missing. Failures to
// read an existing marker or to write the attempt marker are thrown (no
// update is taken for done).
void update_data_files_at(TimePoint now);

// The loader: every data file fetched, parsed and written, one after another.
// The first failure ends it and is thrown; files written before stay.
void download_data_files();

}  // namespace quorvel
