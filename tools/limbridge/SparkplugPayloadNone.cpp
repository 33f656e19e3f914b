// The Sparkplug B payloads of a bridge built without protobuf-c: the
// configuration refuses the mode (SparkplugPayloadBuiltIn), so that nothing
// else here is ever called.
#include "tools/limbridge/SparkplugPayload.h"

namespace limbridge {

bool SparkplugPayloadBuiltIn() {
    return false;
}

void PackSparkplug(uint64_t, const uint64_t*, const SparkplugMetricOut*, size_t,
                   std::vector<uint8_t>* out) {
    out->clear();
}

bool UnpackSparkplug(const uint8_t*, size_t, SparkplugPayloadIn*) {
    return false;
}

} // namespace limbridge
