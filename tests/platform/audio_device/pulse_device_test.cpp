/*
 * Checks the PulseAudio host against private null sinks. Each test creates a null sink with a
 * chosen sample format, rate and channel count, and opens its monitor as the input source through
 * a host built by host(). It then checks the default input configuration, stream delivery and the
 * error texts. MonitorInput bundles that setup. Streams are built with a data and an error
 * callback, started with play() and stopped by destroying them. The last test covers names the
 * server does not know and a server socket that cannot be reached.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "audio/support/pulse_sink.hpp"
#include "platform/linux/audio_device/pulse_host.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;

// Each call makes a fresh host whose options name the source and the sink; the default argument
// leaves the sink empty.
std::unique_ptr<platform::AudioHost> host(std::string source, std::string sink = {}) {
    platform::pulse::PulseOptions options;
    options.source = std::move(source);
    options.sink = std::move(sink);
    return platform::pulse::make_pulse_host(options);
}

// The monitor of a null sink of its own as the input device, with its default configuration.
struct MonitorInput {
    // Must stay declared before device: members are built in declaration order, so the sink exists
    // when its monitor name is passed to host(), and it is destroyed only after the device.
    testsupport::PulseNullSink sink;
    std::unique_ptr<platform::InputDevice> device;
    // Left empty when the device or its default configuration is missing, so every test asserts on
    // it before use.
    std::optional<platform::StreamConfig> config;

    MonitorInput(const char* format, unsigned rate, unsigned channels)
        : sink(format, rate, channels), device(host(sink.monitor())->default_input_device()) {
        if (!device) return;
        if (auto found = device->default_input_config()) config = *found;
    }
};

TEST(PulseDevice, DefaultConfigurationFollowsTheSource) {
    struct Case {
        const char* format;
        unsigned rate;
        unsigned channels;
        SampleFormat expected;
    };
    // Formats with no matching sample type come back as F32, and the A-law and mu-law ones as I16.
    // For example, s24le at 48000 Hz stereo must report rate 48000, 2 channels and F32, while alaw
    // at 8000 Hz mono reports I16. Rate and channels must match the sink in every case.
    for (const Case& c :
         {Case{"s16le", 44100, 2, SampleFormat::I16}, Case{"s16be", 8000, 1, SampleFormat::I16},
          Case{"float32le", 48000, 2, SampleFormat::F32}, Case{"float32be", 32000, 1, SampleFormat::F32},
          Case{"s32le", 96000, 2, SampleFormat::F32}, Case{"s32be", 44100, 1, SampleFormat::F32},
          Case{"s24le", 48000, 2, SampleFormat::F32}, Case{"s24be", 48000, 1, SampleFormat::F32},
          Case{"s24-32le", 48000, 1, SampleFormat::F32}, Case{"u8", 11025, 1, SampleFormat::F32},
          Case{"alaw", 8000, 1, SampleFormat::I16}, Case{"ulaw", 8000, 1, SampleFormat::I16},
          Case{"s16le", 22050, 6, SampleFormat::I16}}) {
        SCOPED_TRACE(c.format);
        testsupport::PulseNullSink sink(c.format, c.rate, c.channels);
        auto device = host(sink.monitor())->default_input_device();
        ASSERT_TRUE(device);
        auto config = device->default_input_config();
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config->rate, c.rate);
        EXPECT_EQ(config->channels, c.channels);
        EXPECT_EQ(config->format, c.expected);
    }
}

// Uses the server's own default source and sink, so it needs a running sound server that has both.
TEST(PulseDevice, ServerDefaultsAreFound) {
    auto input = platform::pulse::make_pulse_host()->default_input_device();
    ASSERT_TRUE(input);
    auto config = input->default_input_config();
    ASSERT_TRUE(config) << config.error();
    EXPECT_GT(config->rate, 0u);
    EXPECT_GT(config->channels, 0u);
    EXPECT_TRUE(platform::pulse::make_pulse_host()->default_output_device());
}

TEST(PulseDevice, StreamDeliversBlocksInTheSourceFormatUntilDropped) {
    MonitorInput input("float32le", 48000, 2);
    ASSERT_TRUE(input.config);
    std::atomic<int> blocks{0};
    std::atomic<std::size_t> largest{0}, odd{0};
    auto stream = input.device->build_input_stream(
        *input.config,
        [&](const platform::InputData& data) {
            EXPECT_EQ(data.format, SampleFormat::F32);
            largest = std::max(largest.load(), data.sample_count());
            // With two channels, a block of whole frames has an even sample count, so an odd count
            // marks a block that splits a frame.
            if (data.sample_count() % 2 != 0) ++odd;
            ++blocks;
        },
        [](const std::string& e) { ADD_FAILURE() << e; });
    ASSERT_TRUE(stream) << stream.error();
    // Waits before play() to show that building the stream alone starts no callbacks.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(blocks.load(), 0);  // built, not started
    ASSERT_TRUE((*stream)->play());
    testsupport::wait_until([&] { return blocks >= 20; }, 10s);
    EXPECT_GE(blocks.load(), 20);
    EXPECT_EQ(odd.load(), 0u);              // whole frames
    // At 48000 Hz stereo, 100 ms is 4800 frames of 2 samples, so a block may hold at most 9600
    // samples.
    EXPECT_LE(largest.load(), 2u * 4800u);  // blocks of at most 100 ms keep the level meter moving
    // Destroying the stream stops it, so the count taken next must not grow during the following
    // 100 ms.
    stream->reset();
    const int after = blocks;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(blocks.load(), after);
}

// A data callback that throws (the capture out of memory) loses that block only: nothing unwinds into
// the sound server's library, and the next blocks still come.
TEST(PulseDevice, AThrowingDataCallbackDropsOnlyItsBlock) {
    MonitorInput input("float32le", 48000, 1);
    ASSERT_TRUE(input.config);
    std::atomic<int> blocks{0};
    // Captures stderr so that the exact text logged for each failed block can be compared once the
    // stream is gone.
    testing::internal::CaptureStderr();
    auto stream = input.device->build_input_stream(
        *input.config,
        [&](const platform::InputData&) {
            // Only the first two blocks throw, so exactly two log lines are expected while blocks
            // keeps counting up to 10.
            if (++blocks <= 2) throw std::bad_alloc();
        },
        [](const std::string& e) { ADD_FAILURE() << e; });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    testsupport::wait_until([&] { return blocks >= 10; }, 10s);
    stream->reset();
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "[audio] capture callback failed: std::bad_alloc\n[audio] capture callback failed: std::bad_alloc\n");
    EXPECT_GE(blocks.load(), 10);
}

TEST(PulseDevice, MissingDevicesAndServer) {
    // A source name the server does not know still yields a device object; the failure shows only
    // when its configuration is asked for, as device_gone_text.
    auto device = host("velnor_no_such_source")->default_input_device();
    ASSERT_TRUE(device);
    auto config = device->default_input_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), platform::device_gone_text);

    auto output = host({}, "velnor_no_such_sink")->default_output_device();
    ASSERT_TRUE(output);
    auto player = (*output)->create_player();
    ASSERT_TRUE(player);
    const std::vector<float> samples(160, 0.1f);
    // 160 mono samples at 16000 Hz are 10 ms of sound; the unknown sink makes play_to_end fail
    // with the same device_gone_text.
    auto played = (*player)->play_to_end(samples, 1, 16000);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), platform::device_gone_text);

    platform::pulse::PulseOptions away;
    // A socket path that does not exist: the input side answers with nullptr, while the output
    // side returns an error that carries the connection failure text.
    away.server = "unix:/nonexistent/velnor/native";
    auto unreachable = platform::pulse::make_pulse_host(away);
    EXPECT_EQ(unreachable->default_input_device(), nullptr);
    auto no_output = unreachable->default_output_device();
    ASSERT_FALSE(no_output);
    EXPECT_EQ(no_output.error(), "Connection refused");
}

}  // namespace
