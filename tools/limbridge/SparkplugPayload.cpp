/*
 * Converts between the bridge's metric structs and protobuf-c's generated messages. Packing builds
 * a temporary message that borrows the caller's names and bytes, then serializes it into the
 * output vector. Unpacking copies everything out of the parsed message before freeing it, so the
 * result does not depend on protobuf-c's memory. Neither direction keeps state between calls.
 */
#include "tools/limbridge/SparkplugPayload.h"

#include "sparkplug_b.pb-c.h"

namespace limbridge {

bool SparkplugPayloadBuiltIn() {
    return true;
}

void PackSparkplug(uint64_t timestampMs, const uint64_t* seq, const SparkplugMetricOut* metrics,
                   size_t count, std::vector<uint8_t>* out) {
    // Sized in full before the loop: `pointers` holds addresses of these elements, which a
    // reallocation would leave dangling.
    std::vector<Spb__Payload__Metric> storage(count);
    std::vector<Spb__Payload__Metric*> pointers(count);
    for (size_t i = 0; i < count; ++i) {
        const SparkplugMetricOut& in = metrics[i];
        Spb__Payload__Metric& m = storage[i];
        spb__payload__metric__init(&m);
        // protobuf-c's messages hold mutable pointers; packing only reads them.
        m.name = const_cast<char*>(in.name);
        m.has_datatype = 1;
        m.datatype = in.datatype;
        // A zero timestamp leaves the field out altogether instead of writing 0.
        if (in.timestampMs != 0) {
            m.has_timestamp = 1;
            m.timestamp = in.timestampMs;
        }
        switch (in.value) {
            case SparkplugValue::kInt:
                // value_case selects which member of the value union is serialized, so it must be
                // set together with that member.
                m.value_case = SPB__PAYLOAD__METRIC__VALUE_INT_VALUE;
                // Only the low 32 bits of `number` are kept here; kLong carries all 64.
                m.int_value = static_cast<uint32_t>(in.number);
                break;
            case SparkplugValue::kLong:
                m.value_case = SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE;
                m.long_value = in.number;
                break;
            case SparkplugValue::kBool:
                m.value_case = SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
                m.boolean_value = in.number != 0;
                break;
            case SparkplugValue::kBytes:
                m.value_case = SPB__PAYLOAD__METRIC__VALUE_BYTES_VALUE;
                m.bytes_value.data = const_cast<uint8_t*>(in.data);
                m.bytes_value.len = in.size;
                break;
            default:
                // What the bridge does not write has no value yet, as in a
                // birth that announces a metric before its first data.
                m.has_is_null = 1;
                m.is_null = 1;
                break;
        }
        pointers[i] = &m;
    }
    Spb__Payload p;
    spb__payload__init(&p);
    p.has_timestamp = 1;
    p.timestamp = timestampMs;
    p.n_metrics = count;
    p.metrics = pointers.data();
    // A pointer rather than a number, because 0 is a real sequence number, the one a node's birth
    // carries.
    if (seq) {
        p.has_seq = 1;
        p.seq = *seq;
    }
    // The pack call does no bounds check of its own, so the buffer must have the full packed size
    // first.
    out->resize(spb__payload__get_packed_size(&p));
    spb__payload__pack(&p, out->data());
}

// On a parse failure `out` is left as it was; on success its old metrics are replaced.
bool UnpackSparkplug(const uint8_t* data, size_t size, SparkplugPayloadIn* out) {
    Spb__Payload* p = spb__payload__unpack(nullptr, size, data);
    if (!p) {
        return false;
    }
    out->timestampMs = p->has_timestamp ? p->timestamp : 0;
    out->hasSeq = p->has_seq != 0;
    // Meaningful only where hasSeq is true.
    out->seq = p->seq;
    out->metrics.clear();
    out->metrics.reserve(p->n_metrics);
    for (size_t i = 0; i < p->n_metrics; ++i) {
        const Spb__Payload__Metric& m = *p->metrics[i];
        SparkplugMetricIn in;
        in.hasName = m.name != nullptr;
        // A metric may come without a name; it then reads as an empty string, with hasName telling
        // the two cases apart.
        in.name = m.name ? m.name : "";
        in.datatype = m.has_datatype ? m.datatype : 0;
        switch (m.value_case) {
            case SPB__PAYLOAD__METRIC__VALUE_INT_VALUE:
                in.value = SparkplugValue::kInt;
                in.number = m.int_value;
                break;
            case SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE:
                in.value = SparkplugValue::kLong;
                in.number = m.long_value;
                break;
            case SPB__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
                // For floats and doubles only the kind is recorded; `number` stays 0.
                in.value = SparkplugValue::kFloat;
                break;
            case SPB__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
                in.value = SparkplugValue::kDouble;
                break;
            case SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
                in.value = SparkplugValue::kBool;
                in.number = m.boolean_value ? 1 : 0;
                break;
            case SPB__PAYLOAD__METRIC__VALUE_STRING_VALUE:
                in.value = SparkplugValue::kString;
                if (m.string_value) {
                    const char* s = m.string_value;
                    // The bytes are stored without the terminating NUL.
                    in.data.assign(s, s + std::char_traits<char>::length(s));
                }
                break;
            case SPB__PAYLOAD__METRIC__VALUE_BYTES_VALUE:
                in.value = SparkplugValue::kBytes;
                in.data.assign(m.bytes_value.data, m.bytes_value.data + m.bytes_value.len);
                break;
            default:
                // A metric with no value set, such as a null one, keeps kNone and is still listed.
                break;
        }
        out->metrics.push_back(std::move(in));
    }
    // Frees the strings and byte arrays as well, so nothing in `out` may point into them.
    spb__payload__free_unpacked(p, nullptr);
    return true;
}

} // namespace limbridge
