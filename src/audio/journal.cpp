#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "audio/audio.hpp"
#include "common/paths.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"

namespace audio {

namespace {

// Write, flush and sync errors are ignored on purpose: the journal is best effort and later
// blocks are still attempted.
class BufferedFile {
  public:
    explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(journal_buffer_capacity); }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile() { flush(); }

    void write(const std::byte* data, std::size_t size) {
        if (buffer_.size() + size > journal_buffer_capacity) flush();
        if (size >= journal_buffer_capacity) {
            write_all(data, size);
        } else {
            buffer_.insert(buffer_.end(), data, data + size);
        }
    }

    void flush() {
        write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

    void sync() { (void)velnor::paths::full_sync(fd_.get()); }

    // Free bytes of the file system for an unprivileged writer; none when it cannot be asked.
    std::optional<std::uint64_t> free_bytes() const {
        struct statvfs fs {};
        if (::fstatvfs(fd_.get(), &fs) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    }

  private:
    void write_all(const std::byte* data, std::size_t size) {
        (void)velnor::write_all(fd_.get(), std::span(reinterpret_cast<const std::uint8_t*>(data), size));
    }

    velnor::UniqueFd fd_;
    std::vector<std::byte> buffer_;
};

template <class T>
void put_le(std::vector<std::byte>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xff));
    }
}

class PartialWriter {
  public:
    PartialWriter(Receiver<WMsg> receiver, int fd, std::uint32_t rate, std::uint16_t channels)
        : receiver_(std::move(receiver)),
          file_(fd),
          fsync_every_(static_cast<std::uint64_t>(rate) * std::max<std::uint16_t>(channels, 1)) {
        std::vector<std::byte> header;
        for (char c : journal_magic) header.push_back(static_cast<std::byte>(c));
        put_le(header, rate);
        put_le(header, channels);
        file_.write(header.data(), header.size());
    }

    void run() {
        while (auto message = receiver_.recv()) {
            auto* block = std::get_if<std::vector<float>>(&*message);
            if (block == nullptr) break;
            append(*block);
        }
        file_.flush();
        file_.sync();
    }

  private:
    // The recording's own WAV file (2 bytes a sample) and the clip file come first: a block that
    // would leave them no room is left out, as one the queue refused would be.
    bool room_for(std::size_t block_bytes) const {
        const auto free = file_.free_bytes();
        if (!free) return true;
        const std::uint64_t wav_bytes = (data_bytes_ + block_bytes) / 2;
        return *free >= block_bytes + wav_bytes + journal_headroom_bytes;
    }

    void append(const std::vector<float>& block) {
        const std::size_t block_bytes = block.size() * sizeof(float);
        if (!room_for(block_bytes)) return;
        data_bytes_ += block_bytes;
        if constexpr (std::endian::native == std::endian::little) {
            file_.write(reinterpret_cast<const std::byte*>(block.data()), block.size() * sizeof(float));
        } else {
            std::vector<std::byte> bytes;
            bytes.reserve(block.size() * sizeof(float));
            for (float x : block) put_le(bytes, std::bit_cast<std::uint32_t>(x));
            file_.write(bytes.data(), bytes.size());
        }
        file_.flush();
        count_ += block.size();
        if (count_ >= fsync_every_) {
            file_.sync();
            count_ = 0;
        }
    }

    Receiver<WMsg> receiver_;
    BufferedFile file_;
    std::uint64_t fsync_every_;
    std::uint64_t count_ = 0;
    std::uint64_t data_bytes_ = 0;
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

std::optional<JournalHandle> open_journal(const std::filesystem::path& path, std::uint32_t rate,
                                          std::uint16_t channels) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    auto [sender, receiver] = make_channel<WMsg>(journal_queue_capacity);
    auto writer = std::make_shared<PartialWriter>(std::move(receiver), fd, rate, channels);
    auto thread = velnor::try_spawn_thread(
        "velnor-rec-journal",
        {.area = "audio", .what = "journal writer", .body = [writer] { writer->run(); }});
    if (!thread) return std::nullopt;  // dropping the writer flushes the header to the file
    return JournalHandle(std::move(sender), std::move(*thread));
}

}  // namespace audio
