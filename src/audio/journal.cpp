#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "audio/audio.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"

namespace audio {

namespace {

// Write errors do not end the journal: later blocks are still attempted. What a failed write left of its
// bytes is cut off again, so that the samples after it stay whole and in place; the first failure is kept,
// for the one report of a journal that stopped taking the audio.
class BufferedFile {
  public:
    explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(journal_buffer_capacity); }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile() { (void)flush(); }

    // Nothing is written after bytes that did not reach the file.
    void write(const std::byte* data, std::size_t size) {
        if (buffer_.size() + size > journal_buffer_capacity && !flush()) return;
        if (size >= journal_buffer_capacity) {
            (void)write_all(data, size);
        } else {
            buffer_.insert(buffer_.end(), data, data + size);
        }
    }

    bool flush() {
        const bool written = write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
        return written;
    }

    void sync() { (void)velnor::paths::full_sync(fd_.get()); }

    std::optional<std::uint64_t> free_bytes() const { return velnor::paths::free_bytes(fd_.get()); }
    // Bytes not yet handed to the file, and those on it.
    std::size_t buffered() const { return buffer_.size(); }
    std::uint64_t on_file() const { return on_file_; }
    // The first failed write since the last call, taken.
    std::optional<std::string> take_failure() { return std::exchange(failure_, std::nullopt); }

  private:
    bool write_all(const std::byte* data, std::size_t size) {
        const velnor::Status written =
            velnor::write_all(fd_.get(), std::span(reinterpret_cast<const std::uint8_t*>(data), size));
        if (written) {
            on_file_ += size;
            return true;
        }
        if (!failure_) failure_ = written.error();
        (void)::ftruncate(fd_.get(), static_cast<off_t>(on_file_));
        (void)::lseek(fd_.get(), static_cast<off_t>(on_file_), SEEK_SET);
        return false;
    }

    velnor::UniqueFd fd_;
    std::uint64_t on_file_ = 0;
    std::vector<std::byte> buffer_;
    std::optional<std::string> failure_;
};

template <class T>
void put_le(std::vector<std::byte>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xff));
    }
}

class PartialWriter {
  public:
    PartialWriter(Receiver<WMsg> receiver, int fd, const JournalTarget& target, std::uint32_t rate,
                  std::uint16_t channels, FlagCell failed)
        : receiver_(std::move(receiver)),
          file_(fd),
          name_(target.path.filename().string()),
          keep_free_(target.keep_free),
          failed_(std::move(failed)),
          fsync_every_(static_cast<std::uint64_t>(rate) * std::max<std::uint16_t>(channels, 1)) {
        for (char c : journal_magic) header_.push_back(static_cast<std::byte>(c));
        put_le(header_, rate);
        put_le(header_, channels);
        file_.write(header_.data(), header_.size());
    }

    void run() {
        while (auto message = receiver_.recv()) {
            auto* block = std::get_if<std::vector<float>>(&*message);
            if (block == nullptr) break;
            append(*block);
        }
        (void)file_.flush();
        file_.sync();
        note_failed_write();
    }

  private:
    // Only the block itself and what it would leave free count: the recording's other files grow as
    // they are written and take their room from the free space as it is measured.
    bool room_for(std::size_t block_bytes) const {
        const auto free = file_.free_bytes();
        if (!free) return true;
        return *free >= file_.buffered() + block_bytes + keep_free_;
    }

    void append(const std::vector<float>& block) {
        const std::size_t block_bytes = block.size() * sizeof(float);
        if (!room_for(block_bytes)) {
            // Left out like a block the queue refused; the watchers hear that the journal stopped.
            report("stopped at " + std::to_string(file_.on_file()) + " bytes: it would leave less than " +
                   std::to_string(keep_free_) + " bytes free for the recording's files");
            return;
        }
        // A header whose write failed goes first again: samples are never on file without it.
        if (file_.on_file() == 0 && file_.buffered() == 0) file_.write(header_.data(), header_.size());
        if constexpr (std::endian::native == std::endian::little) {
            file_.write(reinterpret_cast<const std::byte*>(block.data()), block.size() * sizeof(float));
        } else {
            std::vector<std::byte> bytes;
            bytes.reserve(block.size() * sizeof(float));
            for (float x : block) put_le(bytes, std::bit_cast<std::uint32_t>(x));
            file_.write(bytes.data(), bytes.size());
        }
        (void)file_.flush();
        note_failed_write();
        count_ += block.size();
        if (count_ >= fsync_every_) {
            file_.sync();
            count_ = 0;
        }
    }

    void note_failed_write() {
        if (auto failure = file_.take_failure()) report("write failed: " + *failure);
    }

    void report(const std::string& what) {
        if (reported_) return;
        reported_ = true;
        failed_.store(true);
        velnor::log("audio", "journal " + name_ + " " + what);
    }

    Receiver<WMsg> receiver_;
    BufferedFile file_;
    std::vector<std::byte> header_;
    std::string name_;
    std::uint64_t keep_free_;
    FlagCell failed_;
    bool reported_ = false;
    std::uint64_t fsync_every_;
    std::uint64_t count_ = 0;
};

}  // namespace

void JournalHandle::close() {
    sender_.close();
    if (writer_.joinable()) writer_.join();
}

JournalHandle& JournalHandle::operator=(JournalHandle&& other) noexcept {
    if (this != &other) {
        close();
        sender_ = std::move(other.sender_);
        writer_ = std::move(other.writer_);
    }
    return *this;
}

void JournalHandle::finish() {
    sender_.send(WFinish{});
    if (writer_.joinable()) writer_.join();
    sender_.close();
}

velnor::Result<JournalHandle> open_journal(const JournalTarget& target, std::uint32_t rate,
                                           std::uint16_t channels, FlagCell failed) {
    const int fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return velnor::error(velnor::paths::system_error_text(errno));
    auto [sender, receiver] = make_channel<WMsg>(journal_queue_capacity);
    auto writer =
        std::make_shared<PartialWriter>(std::move(receiver), fd, target, rate, channels, std::move(failed));
    auto thread = velnor::try_spawn_thread(
        "velnor-rec-journal",
        {.area = "audio", .what = "journal writer", .body = [writer] { writer->run(); }});
    if (!thread) return velnor::error(thread.error());  // dropping the writer flushes the header to the file
    return JournalHandle(std::move(sender), std::move(*thread));
}

}  // namespace audio
