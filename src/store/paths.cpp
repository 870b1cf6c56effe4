/*
 * Maps clip ids to paths under the data directory and rejects any id that is not a single
 * file-name component before joining it. A journal is named "<id>.partial", and journal_id
 * reverses that only for ids that are "r" followed by digits. journals_in lists the legacy
 * "recording.partial" first and then the other journals in id order. Deletion errors are ignored.
 */
#include "store/paths.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace store {
namespace {

constexpr std::string_view kJournalExtension = ".partial";

// Needs an "r" and at least one digit, so "r" on its own is rejected.
bool is_recording_id(std::string_view id) {
    return id.size() > 1 && id.front() == 'r' &&
           std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_plain_file_name(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::filesystem::path clips_path(const std::filesystem::path& data_dir) {
    return data_dir / "clips.json";
}

std::optional<std::filesystem::path> wav_path_in(const std::filesystem::path& dir, std::string_view id) {
    if (!is_plain_file_name(id)) return std::nullopt;
    return dir / "recordings" / (std::string(id) + ".wav");
}

std::optional<std::filesystem::path> partial_path(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    return *data_dir / "recordings" / "recording.partial";
}

std::optional<std::filesystem::path> journal_path(const std::optional<std::filesystem::path>& data_dir,
                                                  std::string_view id) {
    if (!data_dir || !is_plain_file_name(id)) return std::nullopt;
    return *data_dir / "recordings" / (std::string(id) + std::string(kJournalExtension));
}

std::optional<std::string> journal_id(const std::filesystem::path& journal) {
    const std::string name = journal.filename().string();
    // For example, "r123.partial" yields "r123". The name "recording.partial" becomes "recording",
    // which fails the digit check.
    if (!name.ends_with(kJournalExtension)) return std::nullopt;
    std::string id = name.substr(0, name.size() - kJournalExtension.size());
    if (!is_recording_id(id)) return std::nullopt;
    return id;
}

std::vector<std::filesystem::path> journals_in(const std::filesystem::path& data_dir) {
    std::vector<std::filesystem::path> legacy, journals;
    std::error_code ec;
    // An error opening or advancing the directory ends the loop quietly. A missing recordings
    // directory therefore gives an empty list.
    for (std::filesystem::directory_iterator it(data_dir / "recordings", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (path.filename() == "recording.partial") {
            legacy.push_back(path);
        } else if (journal_id(path)) {
            journals.push_back(path);
        }
    }
    // Ids without leading zeros: a shorter number is an earlier time.
    std::sort(journals.begin(), journals.end(), [](const auto& a, const auto& b) {
        // For example, "r99.partial" sorts before "r100.partial" because it is shorter. Names of
        // equal length compare as text, which for digits is the same as comparing numbers.
        const std::string x = a.filename().string(), y = b.filename().string();
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    // The legacy journal is placed ahead of all id-named journals.
    legacy.insert(legacy.end(), journals.begin(), journals.end());
    return legacy;
}

void remove_journal(const std::optional<std::filesystem::path>& journal) {
    if (!journal) return;
    std::error_code ignored;
    std::filesystem::remove(*journal, ignored);
}

}  // namespace store
