// Audio-file decoding over FFmpeg: probe with a 64 KiB read-ahead, first audio track, whitelisted codecs,
// every decoded buffer converted to interleaved f32 and handed on, collected whole or converted to
// 16 kHz mono on the way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/audio.hpp"
#include "audio/conversion.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "import/ffmpeg.hpp"
#include "import/import.hpp"

namespace importer {
namespace {

constexpr int kReadAhead = 64 * 1024;

std::string av_text(const Ffmpeg& ff, int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
    ff.av_strerror(code, buf.data(), buf.size());
    return buf.data();
}

// No single allocation of the library may exceed this. Headers drive many of them (sample tables, frame
// buffers); a legitimate file of a day needs far less.
constexpr std::size_t kLibraryAllocationLimit = std::size_t{256} << 20;

// The library's own log lines would reach standard error untagged; the decoder reports for itself.
// FFmpeg runs in this process for the import only.
velnor::Result<const Ffmpeg*> configured_library() {
    auto ff = load_ffmpeg();
    if (!ff) return ff;
    static std::once_flag once;
    std::call_once(once, [&] {
        (*ff)->av_log_set_level(AV_LOG_QUIET);
        (*ff)->av_max_alloc(kLibraryAllocationLimit);
    });
    return ff;
}

int read_cb(void* opaque, std::uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek_cb(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    const off_t pos = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(errno) : pos;
}

struct IoFree {
    const Ffmpeg* ff;
    void operator()(AVIOContext* io) const {
        ff->av_freep(&io->buffer);
        ff->avio_context_free(&io);
    }
};
struct InputFree {
    const Ffmpeg* ff;
    void operator()(AVFormatContext* ctx) const { ff->avformat_close_input(&ctx); }
};
struct CodecFree {
    const Ffmpeg* ff;
    void operator()(AVCodecContext* ctx) const { ff->avcodec_free_context(&ctx); }
};
struct PacketFree {
    const Ffmpeg* ff;
    void operator()(AVPacket* p) const { ff->av_packet_free(&p); }
};
struct FrameFree {
    const Ffmpeg* ff;
    void operator()(AVFrame* f) const { ff->av_frame_free(&f); }
};

// Containers and codecs the import covers; anything else is refused even when the library could read it.
constexpr std::array<std::string_view, 9> kContainers = {"wav", "aiff", "ogg", "matroska", "mov",
                                                         "caf", "flac", "mp3", "aac"};

bool container_allowed(const char* names) {
    // A demuxer may carry several comma-separated names ("mov,mp4,m4a,3gp,3g2,mj2").
    std::string_view list(names);
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto name = list.substr(0, comma);
        for (auto allowed : kContainers) {
            if (name == allowed) return true;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool pcm_codec(AVCodecID id) {
    const auto v = static_cast<unsigned>(id);
    return v >= AV_CODEC_ID_PCM_S16LE && v < AV_CODEC_ID_AMR_NB;  // PCM and ADPCM
}

bool codec_allowed(AVCodecID id) {
    return pcm_codec(id) || id == AV_CODEC_ID_ALAC || id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_VORBIS ||
           id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_MP3;
}

// The probe hint: the extension as written, when it is valid UTF-8.
std::string probe_name(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() <= 1) return "";
    const std::string hint = ext.substr(1);
    if (!velnor::text::is_valid_utf8(hint)) return "";
    return "input." + hint;
}

template <class T, class Convert>
void interleave(const AVFrame& f, bool planar, std::size_t channels, std::size_t frames, float* dst,
                Convert convert) {
    if (planar) {
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const T* src = reinterpret_cast<const T*>(f.extended_data[ch]);
            for (std::size_t i = 0; i < frames; ++i) dst[i * channels + ch] = convert(src[i]);
        }
    } else {
        const T* src = reinterpret_cast<const T*>(f.extended_data[0]);
        for (std::size_t k = 0; k < frames * channels; ++k) dst[k] = convert(src[k]);
    }
}

// One decoded buffer converted to interleaved f32 in `buffer` (kept across buffers, grown when a buffer
// needs more), by its sample format. Answers the number of values written.
std::size_t convert_frame(const Ffmpeg& ff, const AVFrame& f, std::vector<float>& buffer) {
    if (f.ch_layout.nb_channels <= 0 || f.nb_samples <= 0) return 0;
    const auto channels = static_cast<std::size_t>(f.ch_layout.nb_channels);
    const auto frames = static_cast<std::size_t>(f.nb_samples);
    if (buffer.size() < frames * channels) buffer.resize(frames * channels);
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const bool planar = ff.av_sample_fmt_is_planar(fmt) != 0;
    float* dst = buffer.data();
    switch (ff.av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
            interleave<std::uint8_t>(f, planar, channels, frames, dst,
                                     [](std::uint8_t u) { return static_cast<float>(u) / 128.0f - 1.0f; });
            break;
        case AV_SAMPLE_FMT_S16:
            interleave<std::int16_t>(f, planar, channels, frames, dst,
                                     [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; });
            break;
        case AV_SAMPLE_FMT_S32:
            interleave<std::int32_t>(f, planar, channels, frames, dst, [](std::int32_t v) {
                return static_cast<float>(static_cast<double>(v) / 2147483648.0);
            });
            break;
        case AV_SAMPLE_FMT_S64:
            interleave<std::int64_t>(f, planar, channels, frames, dst, [](std::int64_t v) {
                return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
            });
            break;
        case AV_SAMPLE_FMT_FLT:
            interleave<float>(f, planar, channels, frames, dst, [](float v) { return v; });
            break;
        case AV_SAMPLE_FMT_DBL:
            interleave<double>(f, planar, channels, frames, dst,
                               [](double v) { return static_cast<float>(v); });
            break;
        default:
            return 0;
    }
    return frames * channels;
}

// What the header claims before any sample is decoded; a hostile file may claim anything.
struct Claims {
    std::int64_t frames = 0;  // 0 when the header tells no length
    int rate = 0;
    int channels = 0;
    std::int64_t file_bytes = 0;
};

Claims header_claims(const Ffmpeg& ff, const AVFormatContext& input, const AVStream& stream, int fd) {
    Claims c;
    c.rate = stream.codecpar->sample_rate;
    c.channels = stream.codecpar->ch_layout.nb_channels;
    struct stat st {};
    c.file_bytes = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    if (c.rate <= 0) return c;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
        c.frames = ff.av_rescale_q(stream.duration, stream.time_base, AVRational{1, c.rate});
    } else if (input.duration != AV_NOPTS_VALUE && input.duration > 0) {
        c.frames = ff.av_rescale(input.duration, c.rate, AV_TIME_BASE);
    }
    return c;
}

// Room for the whole decode when the header tells its length, so the list is not copied as it grows;
// bounded by the file's size, since a header may claim anything.
std::size_t expected_values(const Claims& c) {
    if (c.channels <= 0 || c.frames <= 0) return 0;
    // Headroom for priming and padding frames beyond the stated length, so the end does not regrow it.
    const std::int64_t values = (c.frames + c.frames / 64 + 8192) * c.channels;
    return static_cast<std::size_t>(
        std::min<std::int64_t>({values, c.file_bytes * 64, std::int64_t{1} << 30}));
}

// A reservation is only a saving; when the system will not give it, the list grows as it fills.
void try_reserve(std::vector<float>& list, std::size_t values) {
    try {
        list.reserve(values);
    } catch (const std::bad_alloc&) {
        velnor::log_line("[import] could not reserve room for " + std::to_string(values) + " samples");
    }
}

// The refusal of a format no real recording has, or none.
std::optional<std::string> implausible(std::uint32_t rate, std::int64_t channels) {
    const auto count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(channels, 0, UINT32_MAX));
    if (audio::plausible_format(rate, count)) return std::nullopt;
    if (!audio::plausible_format(rate, 1)) return "unsupported sample rate: " + std::to_string(rate) + " Hz";
    return "unsupported channel count: " + std::to_string(channels);
}

// One decoded buffer as interleaved f32, with the stream's channel count and rate at that point (the
// rate of the last buffer that told one). A failed status from the sink stops decoding and is answered.
using BufferSink =
    std::function<velnor::Status(std::span<const float> values, int channels, std::uint32_t rate)>;

// The reader over the open file; it reads through `fd`, which must outlive it.
velnor::Result<std::unique_ptr<AVIOContext, IoFree>> open_reader(const Ffmpeg& ff, int& fd) {
    auto* buffer = static_cast<unsigned char*>(ff.av_malloc(kReadAhead));
    if (buffer == nullptr) return velnor::error("out of memory");
    std::unique_ptr<AVIOContext, IoFree> io(
        ff.avio_alloc_context(buffer, kReadAhead, 0, &fd, read_cb, nullptr, seek_cb), IoFree{&ff});
    if (!io) {
        ff.av_free(buffer);
        return velnor::error("out of memory");
    }
    return io;
}

// The container the content shows, when it is one the import covers.
velnor::Result<const AVInputFormat*> probe_format(const Ffmpeg& ff, AVIOContext* io, const std::string& url) {
    const AVInputFormat* format = nullptr;
    if (int rc = ff.av_probe_input_buffer2(io, &format, url.c_str(), nullptr, 0, 0); rc < 0) {
        return velnor::error("unrecognized audio format: " + av_text(ff, rc));
    }
    if (!container_allowed(format->name)) {
        return velnor::error("unrecognized audio format: " +
                             std::string(format->long_name ? format->long_name : format->name) +
                             " files are not supported");
    }
    return format;
}

velnor::Result<std::unique_ptr<AVFormatContext, InputFree>> open_input(const Ffmpeg& ff, AVIOContext* io,
                                                                       const std::string& url,
                                                                       const AVInputFormat* format) {
    AVFormatContext* raw_ctx = ff.avformat_alloc_context();
    if (raw_ctx == nullptr) return velnor::error("out of memory");
    raw_ctx->pb = io;
    raw_ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A file must never make the library open other files or URLs (references, playlists).
    raw_ctx->io_open = [](AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
        return AVERROR(EPERM);
    };
    if (int rc = ff.avformat_open_input(&raw_ctx, url.c_str(), format, nullptr); rc < 0) {
        return velnor::error("unrecognized audio format: " + av_text(ff, rc));
    }
    std::unique_ptr<AVFormatContext, InputFree> input(raw_ctx, InputFree{&ff});
    // Fills in codec parameters that only the first packets reveal; a failure leaves the header's values.
    (void)ff.avformat_find_stream_info(input.get(), nullptr);
    return input;
}

// The first audio track of a codec the library knows; null when there is none.
const AVStream* first_audio_stream(const AVFormatContext& input) {
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVCodecParameters* par = input.streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
            return input.streams[i];
        }
    }
    return nullptr;
}

// The header's claims, once its codec and format pass.
velnor::Result<Claims> checked_claims(const Ffmpeg& ff, const AVFormatContext& input, const AVStream& stream,
                                      int fd) {
    const AVCodecID codec_id = stream.codecpar->codec_id;
    if (!codec_allowed(codec_id)) {
        return velnor::error("unsupported codec: " + std::string(ff.avcodec_get_name(codec_id)));
    }
    // A PCM header is the stream's format; a coded stream's may be incomplete until it is decoded.
    const Claims claims = header_claims(ff, input, stream, fd);
    if (pcm_codec(codec_id) || (claims.rate != 0 && claims.channels != 0)) {
        if (auto refused = implausible(static_cast<std::uint32_t>(claims.rate), claims.channels)) {
            return velnor::error(*refused);
        }
    }
    return claims;
}

velnor::Result<std::unique_ptr<AVCodecContext, CodecFree>> open_decoder(const Ffmpeg& ff,
                                                                        const AVStream& stream) {
    const AVCodecID codec_id = stream.codecpar->codec_id;
    const AVCodec* codec = ff.avcodec_find_decoder(codec_id);
    if (codec == nullptr) {
        return velnor::error("unsupported codec: no decoder for " +
                             std::string(ff.avcodec_get_name(codec_id)));
    }
    std::unique_ptr<AVCodecContext, CodecFree> decoder(ff.avcodec_alloc_context3(codec), CodecFree{&ff});
    if (!decoder) return velnor::error("out of memory");
    if (int rc = ff.avcodec_parameters_to_context(decoder.get(), stream.codecpar); rc < 0) {
        return velnor::error("unsupported codec: " + av_text(ff, rc));
    }
    decoder->thread_count = 1;
    decoder->pkt_timebase = stream.time_base;
    if (int rc = ff.avcodec_open2(decoder.get(), codec, nullptr); rc < 0) {
        return velnor::error("unsupported codec: " + av_text(ff, rc));
    }
    return decoder;
}

// The size of one PCM frame, to which packets are cut; 0 for every other codec.
int pcm_frame_bytes(const AVStream& stream) {
    const auto id_value = static_cast<unsigned>(stream.codecpar->codec_id);
    return id_value >= AV_CODEC_ID_PCM_S16LE && id_value < AV_CODEC_ID_ADPCM_IMA_QT
               ? stream.codecpar->block_align
               : 0;
}

// The packet loop over an opened stream: each packet sent to the decoder, and every buffer the decoder
// then has ready handed to the sink.
struct Decoding {
    const Ffmpeg& ff;
    std::unique_ptr<AVFormatContext, InputFree>& input;
    const AVStream* stream;
    std::unique_ptr<AVCodecContext, CodecFree>& decoder;
    std::unique_ptr<AVPacket, PacketFree>& packet;
    std::unique_ptr<AVFrame, FrameFree>& frame;
    int pcm_frame;
    const BufferSink& sink;
    bool report;
    std::vector<float> converted;
    std::uint32_t rate = 0;
    velnor::Status stopped;

    void log(const std::string& line) const {
        if (report) velnor::log_line(line);
    }

    // Collects every buffer the decoder has ready. False when decoding must stop.
    bool drain() {
        for (;;) {
            const int rc = ff.avcodec_receive_frame(decoder.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc == AVERROR_INVALIDDATA) {
                log("[import] skipping bad packet: " + av_text(ff, rc));
                continue;
            }
            if (rc < 0) {
                log("[import] decode stopped early: " + av_text(ff, rc));
                return false;
            }
            if (frame->sample_rate > 0) rate = static_cast<std::uint32_t>(frame->sample_rate);
            const int channels = frame->ch_layout.nb_channels;
            if (auto refused = implausible(rate == 0 ? audio::target_rate : rate, channels)) {
                stopped = velnor::error(*refused);
                return false;
            }
            const std::size_t n = convert_frame(ff, *frame, converted);
            ff.av_frame_unref(frame.get());
            stopped = sink(std::span<const float>(converted.data(), n), channels, rate);
            if (!stopped) return false;
        }
    }

    velnor::Status run() {
        bool decoding = true;
        while (decoding) {
            const int rc = ff.av_read_frame(input.get(), packet.get());
            if (rc == AVERROR_EOF) break;
            if (rc < 0) {
                log("[import] packet read stopped: " + av_text(ff, rc));
                break;
            }
            if (packet->stream_index != stream->index) {
                ff.av_packet_unref(packet.get());
                continue;
            }
            // A file cut inside a PCM frame ends in a partial frame: that is the end of the stream, not
            // damage.
            if (pcm_frame > 0) packet->size -= packet->size % pcm_frame;
            if (packet->size == 0) {
                ff.av_packet_unref(packet.get());
                continue;
            }
            const int sent = ff.avcodec_send_packet(decoder.get(), packet.get());
            ff.av_packet_unref(packet.get());
            if (sent == AVERROR_INVALIDDATA) {
                log("[import] skipping bad packet: " + av_text(ff, sent));
                continue;
            }
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                log("[import] decode stopped early: " + av_text(ff, sent));
                break;
            }
            decoding = drain();
        }
        if (decoding && ff.avcodec_send_packet(decoder.get(), nullptr) >= 0) (void)drain();
        return stopped;
    }
};

// Opens, probes and decodes the file, handing every decoded buffer to `sink` and the header's claims to
// `opened` before the first. `report` writes the damaged-packet and early-stop lines.
velnor::Status decode_buffers(const std::filesystem::path& path,
                              const std::function<void(const Claims&)>& opened, const BufferSink& sink,
                              bool report) {
    const auto library = configured_library();
    if (!library) return velnor::error(library.error());
    const Ffmpeg& ff = **library;

    velnor::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return velnor::error(velnor::paths::system_error_text(errno));
    int fd = file.get();

    auto io = open_reader(ff, fd);
    if (!io) return velnor::error(io.error());
    // The extension only helps the probe, which judges the content; the name is never opened.
    const std::string url = probe_name(path);
    const auto format = probe_format(ff, io->get(), url);
    if (!format) return velnor::error(format.error());
    auto input = open_input(ff, io->get(), url, *format);
    if (!input) return velnor::error(input.error());

    const AVStream* stream = first_audio_stream(**input);
    if (stream == nullptr) return velnor::error("no audio track in the file");
    const auto claims = checked_claims(ff, **input, *stream, fd);
    if (!claims) return velnor::error(claims.error());
    auto decoder = open_decoder(ff, *stream);
    if (!decoder) return velnor::error(decoder.error());

    std::unique_ptr<AVPacket, PacketFree> packet(ff.av_packet_alloc(), PacketFree{&ff});
    std::unique_ptr<AVFrame, FrameFree> frame(ff.av_frame_alloc(), FrameFree{&ff});
    if (!packet || !frame) return velnor::error("out of memory");

    if (opened) opened(*claims);
    Decoding decoding{ff, *input, stream, *decoder, packet, frame, pcm_frame_bytes(*stream), sink, report};
    return decoding.run();
}

constexpr const char* kNothingDecoded = "no audio could be decoded from the file";

}  // namespace

velnor::Result<DecodedAudio> decode_file(const std::filesystem::path& path) {
    DecodedAudio out;
    std::uint32_t rate = 0;
    int channels = 0;
    auto done = decode_buffers(
        path, [&](const Claims& claims) { try_reserve(out.samples, expected_values(claims)); },
        [&](std::span<const float> values, int buffer_channels, std::uint32_t buffer_rate) {
            rate = buffer_rate;
            channels = buffer_channels;
            out.samples.insert(out.samples.end(), values.begin(), values.end());
            return velnor::Status{};
        },
        true);
    if (!done) return velnor::error(done.error());
    if (out.samples.empty() || rate == 0) return velnor::error(kNothingDecoded);
    out.rate = rate;
    out.channels = static_cast<std::uint16_t>(channels <= 0 ? 1 : channels);
    return out;
}

velnor::Result<PassFormats> convert_pass(const std::filesystem::path& path,
                                         const std::optional<SourceFormat>& format, const ConvertedSink& sink,
                                         bool report) {
    std::optional<audio::StreamConverter> converter;
    std::vector<float> out;
    SourceFormat last{1, 0};
    velnor::Status handed;
    auto done = decode_buffers(
        path, {},
        [&](std::span<const float> values, int buffer_channels, std::uint32_t buffer_rate) {
            last = {static_cast<std::uint16_t>(buffer_channels <= 0 ? 1 : buffer_channels), buffer_rate};
            if (values.empty()) return velnor::Status{};
            if (!converter) {
                const SourceFormat used = format.value_or(last);
                converter.emplace(used.channels, used.rate);
            }
            out.clear();
            converter->push(values, out);
            return out.empty() ? velnor::Status{} : sink(out);
        },
        report);
    if (!done) return velnor::error(done.error());
    if (!converter || last.rate == 0) return velnor::error(kNothingDecoded);
    out.clear();
    converter->finish(out);
    if (!out.empty()) {
        if (auto taken = sink(out); !taken) return velnor::error(taken.error());
    }
    return PassFormats{{converter->channels(), converter->rate()}, last};
}

velnor::Result<std::vector<float>> decode_converted(const std::filesystem::path& path) {
    std::vector<float> out;
    const auto collect = [&](std::span<const float> samples) {
        out.insert(out.end(), samples.begin(), samples.end());
        return velnor::Status{};
    };
    auto first = convert_pass(path, std::nullopt, collect, true);
    if (!first) return velnor::error(first.error());
    if (first->converted == first->last) return out;
    // The whole file is converted with the last buffer's format, as if it had been decoded whole.
    out.clear();
    auto second = convert_pass(path, first->last, collect, false);
    if (!second) return velnor::error(second.error());
    return out;
}

}  // namespace importer
