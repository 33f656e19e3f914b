// Sparkplug B payloads on the wire (protobuf, tools/limbridge/sparkplug_b.proto):
// what the edge node writes and the commands it reads. Stateless; any thread.
//
// A bridge built without protobuf-c has this interface all the same, from
// SparkplugPayloadNone.cpp: SparkplugPayloadBuiltIn() says false there, and
// the configuration refuses the mode before anything here is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace limbridge {

// Sparkplug B's DataType numbers of the metrics the bridge writes.
enum SparkplugDataType : uint32_t {
    kSparkplugInt64 = 4,
    kSparkplugUInt32 = 7,
    kSparkplugBoolean = 11,
    kSparkplugString = 12,
    kSparkplugBytes = 17,
};

// Which member of a metric's value is set.
enum class SparkplugValue { kNone, kInt, kLong, kFloat, kDouble, kBool, kString, kBytes };

// One metric to write. `data` and `name` are the caller's and are read
// during PackSparkplug only.
struct SparkplugMetricOut {
    const char* name = nullptr;
    uint32_t datatype = 0;
    SparkplugValue value = SparkplugValue::kNone; // kNone: is_null is written
    uint64_t number = 0;                          // kInt, kLong, kBool
    const uint8_t* data = nullptr;                // kString, kBytes
    size_t size = 0;
    uint64_t timestampMs = 0; // 0: none
};

// One metric as read.
struct SparkplugMetricIn {
    std::string name;
    bool hasName = false;
    uint32_t datatype = 0;
    SparkplugValue value = SparkplugValue::kNone;
    uint64_t number = 0;       // kInt, kLong, kBool
    std::vector<uint8_t> data; // kString, kBytes
};

struct SparkplugPayloadIn {
    uint64_t timestampMs = 0;
    bool hasSeq = false;
    uint64_t seq = 0;
    std::vector<SparkplugMetricIn> metrics;
};

bool SparkplugPayloadBuiltIn();

// The payload with its timestamp, the metrics in order and, where `seq` is
// not null, the sequence number, replacing what `out` held.
void PackSparkplug(uint64_t timestampMs, const uint64_t* seq, const SparkplugMetricOut* metrics,
                   size_t count, std::vector<uint8_t>* out);

// False when the bytes are no Sparkplug B payload (protobuf that does not
// parse, or not as the definition says).
bool UnpackSparkplug(const uint8_t* data, size_t size, SparkplugPayloadIn* out);

} // namespace limbridge
