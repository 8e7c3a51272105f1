#include "gamedata/data_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/settings.h"
#include "base/os_helpers.h"
#include "base/system_error.h"
#include "gamedata/choice_spoilers.h"
#include "gamedata/consumption_files.h"
#include "gamedata/data_download.h"
#include "gamedata/data_sources.h"
#include "gamedata/faxbot_list.h"
#include "gamedata/items_file.h"
#include "gamedata/pulverize_groups.h"
#include "gamedata/recipes_file.h"
#include "gamedata/semirares.h"

namespace quorvel {

namespace {

[[noreturn]] void throwFileError(const std::string& what, const std::string& path) {
  throwSystemError(errno ? errno : EIO, what + " " + path);
}

// Markers are small and written in place; a reader that meets one half
// written finds it unreadable and takes it for stale.
void writeMarker(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throwFileError("cannot open", path);
  out << text;
  out.close();
  if (!out) throwFileError("cannot write", path);
}

void ensureCacheDirectories() {
  for (const char* dir : {"cache/data", "cache/files"}) std::filesystem::create_directories(dir);
}

// A marker file as stat sees it. Markers are rewritten in place, so a
// rewrite shows as a new modification time (or size), a removal as absent.
struct MarkerIdentity {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const MarkerIdentity&) const = default;
};

MarkerIdentity identityOf(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// What the last check decided: no update before `until`, as long as both
// markers stay as they were when it read them.
struct QuietSpell {
  bool valid = false;
  MarkerIdentity update, attempt;
  TimePoint until;
};

std::mutex& quietMutex() {
  static std::mutex m;
  return m;
}

QuietSpell& quietSpell() {
  static QuietSpell spell;
  return spell;
}

// A file's timestamp is coarse (a clock tick): a marker written within the
// last second might be written again with the same time and size, so a
// decision on it is not remembered.
constexpr std::chrono::seconds kMarkerSettled{1};

bool settled(const MarkerIdentity& id, TimePoint now) {
  if (!id.present) return true;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return since_epoch - id.modified_ns >= std::chrono::nanoseconds(kMarkerSettled).count();
}

void rememberQuiet(const MarkerIdentity& update, const MarkerIdentity& attempt, TimePoint now, TimePoint until) {
  std::lock_guard<std::mutex> lock(quietMutex());
  if (settled(update, now) && settled(attempt, now)) {
    quietSpell() = QuietSpell{true, update, attempt, until};
  } else {
    quietSpell().valid = false;
  }
}

void forgetQuiet() {
  std::lock_guard<std::mutex> lock(quietMutex());
  quietSpell().valid = false;
}

}  // namespace

MarkerCheck checkMarker(const std::string& path, TimePoint now, std::chrono::seconds fresh_for) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return {true, std::nullopt};
  if (ec) throw std::system_error(ec, "cannot look at " + path);
  const std::optional<std::string> text = readFileIfPresent(path);
  if (!text) return {true, std::nullopt};
  auto marker = safeRead<std::pair<std::string, TimePoint>>(*text);
  if (!marker) return {true, std::nullopt};
  const auto age = std::chrono::duration_cast<std::chrono::microseconds>(now - marker->second);
  const bool fresh = marker->first == userAgent() && age < fresh_for;
  return {!fresh, TimeDiff{age}};
}

void update_data_files() { update_data_files_at(std::chrono::system_clock::now()); }

bool data_files_update_may_be_due(TimePoint now) {
  const MarkerIdentity update = identityOf(kLastUpdateMarker);
  const MarkerIdentity attempt = identityOf(kLastAttemptMarker);
  std::lock_guard<std::mutex> lock(quietMutex());
  const QuietSpell& spell = quietSpell();
  return !(spell.valid && spell.update == update && spell.attempt == attempt && now < spell.until);
}

void update_data_files_at(TimePoint now) {
  // Looked at before they are read: a marker changed in between differs
  // from what is remembered, so the next caller checks again.
  const MarkerIdentity update_id = identityOf(kLastUpdateMarker);
  const MarkerIdentity attempt_id = identityOf(kLastAttemptMarker);
  const MarkerCheck update = checkMarker(kLastUpdateMarker, now, kUpdateFreshFor);
  if (!update.update_wanted) {
    rememberQuiet(update_id, attempt_id, now, now - update.age->value + kUpdateFreshFor);
    return;
  }
  const MarkerCheck attempt = checkMarker(kLastAttemptMarker, now, kAttemptFreshFor);
  if (!attempt.update_wanted) {
    rememberQuiet(update_id, attempt_id, now, now - attempt.age->value + kAttemptFreshFor);
    return;
  }
  forgetQuiet();

  if (update.age) {
    printLine("Updating data files... [" + show(*update.age) + " old]");
  } else {
    printLine("Downloading data files...");
  }
  const std::string stamp = show(std::make_pair(userAgent(), now));
  ensureCacheDirectories();
  writeMarker(kLastAttemptMarker, stamp);
  try {
    download_data_files();
    writeMarker(kLastUpdateMarker, stamp);
    printLine("Data files updated.");
  } catch (...) {
    printLine("Failed to update data files: " + displayCurrentException());
    writeMarker(kLastUpdateMarker, "failed");
  }
}

void download_data_files() {
  const auto items = read_tsv_data_file<ItemRow>("itemdescs.txt", parse_item_desc_row);
  const ConsumptionTable fullness = read_consumption_table("fullness.txt");
  const ConsumptionTable drunkenness = read_consumption_table("inebriety.txt");
  const ConsumptionTable spleen = read_consumption_table("spleenhit.txt");
  save_item_table(fullness, drunkenness, spleen, items);

  save_recipes(read_tsv_data_file<RecipeEntry>("concoctions.txt", parse_recipe_row));

  save_semirares(parse_semirares(load_data_file(semirareSourceUrl(), semirareMirrorUrl())));

  save_choice_spoilers(parse_choice_spoilers(load_data_file(userscriptUrl("68727"), mirrorUrl("68727.user.js"))));

  save_pulverize_groups(
      parse_pulverize_groups(load_data_file(userscriptUrl("67792"), mirrorUrl("67792.user.js"))));

  save_faxbot_monsterlist(parse_faxbot_monsterlist(load_data_file(faxbotListUrl(), mirrorUrl("faxbot.xml"))));

  copy_plain_data_file("modifiers.txt", kModifiersCopy);
  copy_plain_data_file("equipment.txt", kEquipmentCopy);
}

}  // namespace quorvel
