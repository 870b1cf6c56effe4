/*
 * Loads the vocabulary file as lines of "text id". from_file streams the file through read in 8
 * KiB chunks, rebuilds lines across chunk borders and checks each one as UTF-8 before handing it
 * to Builder. Builder stores each text at its id and notes the blank token, and finish then
 * settles blank_id. The first error ends the load, and no vocabulary is returned.
 */
#include "tdt/vocab.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "tdt/unicode.hpp"

namespace tdtkit::vocab {
namespace {

// Owns the descriptor, so every return path of from_file closes it.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Unsigned decimal with an optional "+", reporting failures as the integer parser of the
// original tool chain words them.
Result<std::uint64_t> parse_id(std::string_view s) {
    auto invalid = [](const char* reason) {
        return Error::config(std::string("Invalid token ID in vocab: ") + reason);
    };
    // Only ASCII digits are accepted after an optional "+", so "-1", " 5" and "5x" all fail as
    // invalid digits.
    if (s.empty()) return invalid("cannot parse integer from empty string");
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) return invalid("invalid digit found in string");
    }
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return invalid("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The overflow test comes before the multiply: value * 10 + digit fits in 64 bits exactly
        // when value <= (UINT64_MAX - digit) / 10.
        if (value > (UINT64_MAX - digit) / 10) return invalid("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

class Builder {
  public:
    Result<void> add_line(std::string_view line) {
        const std::size_t space = line.find(' ');
        // A line with no space, such as an empty line, is skipped without error.
        if (space == std::string_view::npos) return {};
        // The text is everything before the first space, so a line with a leading space gives
        // empty text.
        const std::string_view text = line.substr(0, space);
        const std::string_view id_text = line.substr(space + 1);
        if (id_text.find(' ') != std::string_view::npos) return {};  // more than two parts
        Result<std::uint64_t> id = parse_id(id_text);
        if (!id) return id.take_error();
        // The bound keeps the resize below from growing the table without limit on a huge id.
        if (*id > kMaxTokenId) {
            return Error::config("Invalid token ID in vocab: " + std::to_string(*id) +
                                 " is above the largest supported id " + std::to_string(kMaxTokenId));
        }
        // Ids may come in any order and with gaps, which stay empty strings. A repeated id keeps
        // the later line's text.
        if (*id >= vocab_.tokens.size()) vocab_.tokens.resize(*id + 1);
        vocab_.tokens[*id] = std::string(text);
        // If several lines name a blank, the last one read sets it.
        if (text == "<blk>" || text == "<blank>") blank_ = *id;
        return {};
    }

    Vocabulary finish() && {
        // When no blank was named, or it was named at id 0, the last slot becomes the blank; an
        // empty vocabulary gets 0.
        if (!blank_ || *blank_ == 0) {
            vocab_.blank_id = vocab_.tokens.empty() ? 0 : vocab_.tokens.size() - 1;
        } else {
            vocab_.blank_id = *blank_;
        }
        return std::move(vocab_);
    }

  private:
    Vocabulary vocab_;
    std::optional<std::uint64_t> blank_;
};

std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

Result<Vocabulary> Vocabulary::from_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Error::config(std::string("Failed to open vocab file: ") + std::strerror(errno));

    Builder builder;
    std::string pending;  // the current, unfinished line
    char buffer[8192];
    auto finish_line = [&](std::string_view line) -> Result<void> {
        // The check runs on the whole assembled line, so a multibyte character split across two
        // reads still validates.
        if (!unicode::is_valid_utf8(line)) {
            return Error::config("Failed to read vocab file: stream did not contain valid UTF-8");
        }
        // A trailing carriage return is removed, so CRLF files parse like LF files.
        return builder.add_line(strip_cr(line));
    };
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A read cut short by a signal is simply retried.
            if (errno == EINTR) continue;
            return Error::config(std::string("Failed to read vocab file: ") + std::strerror(errno));
        }
        if (got == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
            pending.append(chunk.substr(0, nl));
            if (Result<void> r = finish_line(pending); !r) return r.take_error();
            pending.clear();
            chunk.remove_prefix(nl + 1);
        }
        pending.append(chunk);
    }
    // A last line without a trailing newline is still added; a file ending in a newline leaves
    // pending empty.
    if (!pending.empty()) {
        if (Result<void> r = finish_line(pending); !r) return r.take_error();
    }
    return std::move(builder).finish();
}

}  // namespace tdtkit::vocab
