// FFmpeg's entry points as the import uses them, opened on first use: a start needs none of FFmpeg,
// and its libraries with their codecs' dependencies (about eighty) cost tens of milliseconds of
// dynamic linking and some MiB of relocated pages in every process that links them.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "common/result.hpp"

namespace importer {

// Each entry: the library it lives in, then its name.
#define VELNOR_FFMPEG_ENTRY_POINTS(X)                                                                 \
    X(avutil, av_strerror)                                                                            \
    X(avutil, av_log_set_level)                                                                       \
    X(avutil, av_max_alloc)                                                                           \
    X(avutil, av_malloc)                                                                              \
    X(avutil, av_free)                                                                                \
    X(avutil, av_freep)                                                                               \
    X(avutil, av_sample_fmt_is_planar)                                                                \
    X(avutil, av_get_packed_sample_fmt)                                                               \
    X(avutil, av_rescale)                                                                             \
    X(avutil, av_rescale_q)                                                                           \
    X(avutil, av_frame_alloc)                                                                         \
    X(avutil, av_frame_free)                                                                          \
    X(avutil, av_frame_unref)                                                                         \
    X(avcodec, avcodec_get_name)                                                                      \
    X(avcodec, avcodec_find_decoder)                                                                  \
    X(avcodec, avcodec_alloc_context3)                                                                \
    X(avcodec, avcodec_free_context)                                                                  \
    X(avcodec, avcodec_parameters_to_context)                                                         \
    X(avcodec, avcodec_open2)                                                                         \
    X(avcodec, avcodec_send_packet)                                                                   \
    X(avcodec, avcodec_receive_frame)                                                                 \
    X(avcodec, av_packet_alloc)                                                                       \
    X(avcodec, av_packet_free)                                                                        \
    X(avcodec, av_packet_unref)                                                                       \
    X(avformat, avio_alloc_context)                                                                   \
    X(avformat, avio_context_free)                                                                    \
    X(avformat, av_probe_input_buffer2)                                                               \
    X(avformat, avformat_alloc_context)                                                               \
    X(avformat, avformat_open_input)                                                                  \
    X(avformat, avformat_find_stream_info)                                                            \
    X(avformat, avformat_close_input)                                                                 \
    X(avformat, av_read_frame)

struct Ffmpeg {
#define VELNOR_FFMPEG_POINTER(lib, fn) decltype(&::fn) fn = nullptr;
    VELNOR_FFMPEG_ENTRY_POINTS(VELNOR_FFMPEG_POINTER)
#undef VELNOR_FFMPEG_POINTER
};

// The entry points, loaded once per process and kept for its life; thread-safe. An error names the
// library or entry point that could not be loaded.
velnor::Result<const Ffmpeg*> load_ffmpeg();

}  // namespace importer
