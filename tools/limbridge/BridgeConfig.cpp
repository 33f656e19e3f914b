#include "tools/limbridge/BridgeConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <sstream>
#include <utility>

#include "tools/common/ToolArgs.h"
#include "tools/limbridge/SparkplugPayload.h"

namespace limbridge {

namespace {

// Thrown inside the loader only, so that every check can stop the load in one
// line; LoadBridgeConfig turns it into the text the operator sees.
struct Refusal {
    int line;
    std::string reason;
};

int LineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

[[noreturn]] void Refuse(int line, const std::string& reason) {
    throw Refusal{line, reason};
}

const char kAddressesAreStrings[] =
    "'address' must be a string: addresses are strings, in quotes (address = \"192.168.10.21\")";

// Default queue bounds per device configured, where they are above the
// fixed defaults.
constexpr size_t kQueueMessagesPerDevice = 10;
constexpr size_t kQueueBytesPerDevice = 4096;

// The TOML parser reads `address = 192.168.10.21` as a number gone wrong; the
// line says what was meant.
bool IsUnquotedAddress(const std::string& text, int line) {
    size_t at = 0;
    for (int l = 1; l < line && at != std::string::npos; ++l) {
        at = text.find('\n', at);
        at = at == std::string::npos ? at : at + 1;
    }
    if (at == std::string::npos) {
        return false;
    }
    std::string l = text.substr(at, text.find('\n', at) - at);
    size_t key = l.find_first_not_of(" \t");
    if (key == std::string::npos || l.compare(key, 7, "address") != 0) {
        return false;
    }
    size_t eq = l.find_first_not_of(" \t", key + 7);
    if (eq == std::string::npos || l[eq] != '=') {
        return false;
    }
    size_t value = l.find_first_not_of(" \t", eq + 1);
    return value != std::string::npos && std::isdigit(static_cast<unsigned char>(l[value]));
}

// 10 000 devices take some 700 KB; what is far larger is no configuration
// and is not read into memory.
constexpr size_t kMaxConfigBytes = 16u << 20;
// A password is on the first line of its file.
constexpr size_t kMaxPasswordFileBytes = 64u << 10;
// MQTT's strings (topics, client id, user name, password) carry their length
// in two bytes.
constexpr size_t kMaxMqttString = 65535;
// The TOML parser recurses once per level of a dotted key or table header: a
// key of 50 000 levels would overflow its stack. No configuration of the
// bridge comes near.
constexpr int kMaxDotsOnALine = 64;
// The longest topic the bridge makes under its prefix, and under a device's
// level.
constexpr size_t kLongestOwnSuffix = sizeof "/bridge/status" - 1;
constexpr size_t kLongestDeviceSuffix = sizeof "/status" - 1;

// A regular file, read whole up to `limit` bytes. Opened without blocking, so
// that a FIFO named by mistake refuses instead of waiting for a writer;
// devices such as /dev/zero, directories and sockets are refused before a
// byte is read.
bool ReadRegularFile(const std::string& path, size_t limit, std::string* text, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *why = std::string("cannot read: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        ok = false;
        *why = "not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > limit) {
        ok = false;
        *why = "larger than " + std::to_string(limit >> 10) + " KiB";
    }
    text->clear();
    char buffer[65536];
    while (ok) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
            *why = std::string("cannot read: ") + std::strerror(errno);
        } else if (n == 0) {
            break;
        } else if (text->size() + static_cast<size_t>(n) > limit) {
            ok = false; // it grew while being read
            *why = "larger than " + std::to_string(limit >> 10) + " KiB";
        } else {
            text->append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok;
}

// The first line with more dots outside strings and comments than any key
// of the bridge's has levels, or 0.
int TooDeepLine(const std::string& text) {
    enum { kCode, kBasic, kLiteral, kMultiBasic, kMultiLiteral, kComment } state = kCode;
    int line = 1, dots = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '\n') {
            line += 1;
            dots = 0;
            if (state != kMultiBasic && state != kMultiLiteral) {
                state = kCode;
            }
            continue;
        }
        switch (state) {
            case kCode:
                if (ch == '.' && ++dots > kMaxDotsOnALine) {
                    return line;
                }
                if (ch == '#') {
                    state = kComment;
                } else if (ch == '"' || ch == '\'') {
                    bool multi = text.compare(i, 3, std::string(3, ch)) == 0;
                    state = ch == '"' ? (multi ? kMultiBasic : kBasic)
                                      : (multi ? kMultiLiteral : kLiteral);
                    i += multi ? 2 : 0;
                }
                break;
            case kBasic:
            case kMultiBasic:
                if (ch == '\\') {
                    i += 1;
                } else if (ch == '"' && (state == kBasic || text.compare(i, 3, "\"\"\"") == 0)) {
                    i += state == kBasic ? 0 : 2;
                    state = kCode;
                }
                break;
            case kLiteral:
            case kMultiLiteral:
                if (ch == '\'' && (state == kLiteral || text.compare(i, 3, "'''") == 0)) {
                    i += state == kLiteral ? 0 : 2;
                    state = kCode;
                }
                break;
            case kComment:
                break;
        }
    }
    return 0;
}

// Why MQTT would not take `s` as text (toml++ has made sure it is UTF-8):
// U+0000 is forbidden, and control characters (U+0001 to U+001F, U+007F to
// U+009F) make a topic no consumer can type or see. Null when it is fine.
const char* WhyNotMqttText(const std::string& s) {
    if (s.size() > kMaxMqttString) {
        return "longer than MQTT's 65535 bytes";
    }
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            return "a control character is in it";
        }
    }
    return nullptr;
}

// A topic level must not bring MQTT's wildcards or separators with it: the
// bridge subscribes to exactly the tx topics it builds, and a wildcard in one
// would let commands in on topics nobody configured.
bool IsTopicLevel(const std::string& s) {
    return !s.empty() && s.find_first_of("/+#") == std::string::npos;
}

bool IsTopicPrefix(const std::string& s) {
    if (s.empty() || s.front() == '/' || s.back() == '/' || s.find("//") != std::string::npos) {
        return false;
    }
    return s.find_first_of("+#") == std::string::npos;
}

// One table of the file: every key must be one of `keys`; the getters check
// type and range and leave the target alone when the key is absent.
class TableReader {
public:
    TableReader(const toml::table& table, std::initializer_list<const char*> keys) : table_(table) {
        for (auto&& [key, value] : table) {
            bool known = false;
            for (const char* k : keys) {
                known = known || key.str() == k;
            }
            if (!known) {
                Refuse(static_cast<int>(key.source().begin.line),
                       "unknown key '" + std::string(key.str()) + "'");
            }
            (void)value;
        }
    }

    const toml::node* Find(const char* key) const { return table_.get(key); }

    int Line(const char* key) const {
        const toml::node* n = Find(key);
        return n ? LineOf(*n) : LineOf(table_);
    }

    bool String(const char* key, std::string* out) const {
        const toml::node* n = Find(key);
        if (!n) {
            return false;
        }
        if (!n->is_string()) {
            Refuse(LineOf(*n), std::string("'") + key + "' must be a string");
        }
        *out = n->as_string()->get();
        return true;
    }

    bool Integer(const char* key, int64_t min, int64_t max, int64_t* out) const {
        const toml::node* n = Find(key);
        if (!n) {
            return false;
        }
        if (!n->is_integer() || n->as_integer()->get() < min || n->as_integer()->get() > max) {
            Refuse(LineOf(*n), std::string("'") + key + "' must be an integer from " +
                                   std::to_string(min) + " to " + std::to_string(max));
        }
        *out = n->as_integer()->get();
        return true;
    }

    template <typename T>
    void Integer(const char* key, int64_t min, int64_t max, T* out) const {
        int64_t v = 0;
        if (Integer(key, min, max, &v)) {
            *out = static_cast<T>(v);
        }
    }

    // Seconds and such: an integer or a float.
    void Number(const char* key, double min, double max, double* out) const {
        const toml::node* n = Find(key);
        if (!n) {
            return;
        }
        double v = 0;
        if (n->is_integer()) {
            v = static_cast<double>(n->as_integer()->get());
        } else if (n->is_floating_point()) {
            v = n->as_floating_point()->get();
        } else {
            v = min - 1;
        }
        if (!(v >= min && v <= max)) {
            std::ostringstream s;
            s << "'" << key << "' must be a number from " << min << " to " << max;
            Refuse(LineOf(*n), s.str());
        }
        *out = v;
    }

    void Bool(const char* key, bool* out) const {
        const toml::node* n = Find(key);
        if (!n) {
            return;
        }
        if (!n->is_boolean()) {
            Refuse(LineOf(*n), std::string("'") + key + "' must be true or false");
        }
        *out = n->as_boolean()->get();
    }

    // A string that goes to the broker as it is: a topic level, the client id.
    bool MqttText(const char* key, std::string* out) const {
        if (!String(key, out)) {
            return false;
        }
        if (const char* why = WhyNotMqttText(*out)) {
            Refuse(Line(key), std::string("'") + key + "': " + why);
        }
        return true;
    }

    // A file the bridge will need later: checked now, so that a typo stops
    // the start and not the first connection attempt an hour later.
    void ReadableFile(const char* key, std::string* out) const {
        if (String(key, out) && (out->empty() || access(out->c_str(), R_OK) != 0)) {
            Refuse(Line(key), std::string("'") + key + "': cannot read '" + *out +
                                  "': " + std::strerror(out->empty() ? ENOENT : errno));
        }
    }

private:
    const toml::table& table_;
};

const toml::table& SubTable(const toml::table& root, const char* name) {
    static const toml::table empty;
    const toml::node* n = root.get(name);
    if (!n) {
        return empty;
    }
    if (!n->is_table()) {
        Refuse(LineOf(*n), std::string("'") + name + "' must be a table ([" + name + "])");
    }
    return *n->as_table();
}

std::string PasswordIn(const std::string& path, int keyLine) {
    std::string text, why;
    if (!ReadRegularFile(path, kMaxPasswordFileBytes, &text, &why)) {
        if (why.compare(0, 11, "cannot read") == 0) {
            Refuse(keyLine, "'password_file': cannot read '" + path + why.substr(11));
        }
        Refuse(keyLine, "'password_file': '" + path + "' is " + why);
    }
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        // An empty password would be sent as one, and refused by the broker
        // an hour later with no word of why.
        Refuse(keyLine, "'password_file': '" + path + "' is empty: the password is its first line");
    }
    if (line.size() > kMaxMqttString) {
        Refuse(keyLine, "'password_file': the password is longer than MQTT's 65535 bytes");
    }
    return line;
}

bool WorldReadable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH);
}

// "HOST:PORT", "HOST" (with `port`), or "[IPv6]:PORT".
std::vector<BrokerAddress> BrokerList(const toml::node& list, int defaultPort) {
    const char* form =
        "'brokers' must be a list of \"HOST:PORT\" strings, such as "
        "[\"10.0.0.1:1883\", \"10.0.0.2:1883\"]";
    if (!list.is_array() || list.as_array()->empty()) {
        Refuse(LineOf(list), form);
    }
    if (list.as_array()->size() > 64) {
        Refuse(LineOf(list), "'brokers': 64 nodes at the most");
    }
    std::vector<BrokerAddress> out;
    for (const toml::node& n : *list.as_array()) {
        if (!n.is_string()) {
            Refuse(LineOf(n), form);
        }
        std::string text = n.as_string()->get();
        BrokerAddress b;
        b.port = defaultPort;
        std::string portText;
        if (!text.empty() && text.front() == '[') {
            size_t close = text.find(']');
            if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
                Refuse(LineOf(n), "'brokers': '" + text + "' is no HOST:PORT");
            }
            b.host = text.substr(1, close - 1);
            if (close + 1 < text.size()) {
                portText = text.substr(close + 2);
            }
        } else if (std::count(text.begin(), text.end(), ':') == 1) {
            b.host = text.substr(0, text.find(':'));
            portText = text.substr(text.find(':') + 1);
        } else {
            b.host = text;
        }
        if (b.host.empty() || b.host.find_first_of(" \t/") != std::string::npos) {
            Refuse(LineOf(n), "'brokers': '" + text + "' has no host name or address");
        }
        if (!portText.empty() || text.back() == ':') {
            char* end = nullptr;
            long port = std::strtol(portText.c_str(), &end, 10);
            if (portText.empty() || *end != '\0' || port < 1 || port > 65535) {
                Refuse(LineOf(n), "'brokers': '" + text + "': the port must be from 1 to 65535");
            }
            b.port = static_cast<int>(port);
        }
        for (const BrokerAddress& o : out) {
            if (o.host == b.host && o.port == b.port) {
                Refuse(LineOf(n), "'brokers': '" + text + "' is named twice");
            }
        }
        out.push_back(b);
    }
    return out;
}

void ReadBroker(const toml::table& root, BridgeConfig* c, std::vector<std::string>* warnings) {
    TableReader t(SubTable(root, "broker"),
                  {"host", "port", "client_id", "keepalive", "username", "password",
                   "password_file", "allow_password_without_tls", "ca_file", "ca_path", "cert_file",
                   "key_file", "reconnect_min", "reconnect_max", "brokers", "persistent_session"});
    if (t.String("host", &c->host) && c->host.empty()) {
        Refuse(t.Line("host"), "'host' must not be empty");
    }
    t.Integer("port", 1, 65535, &c->port);
    if (const toml::node* list = t.Find("brokers")) {
        if (t.Find("host")) {
            Refuse(t.Line("brokers"), "'brokers' and 'host' exclude each other");
        }
        c->brokers = BrokerList(*list, c->port);
        c->host = c->brokers.front().host;
        c->port = c->brokers.front().port;
    } else {
        c->brokers = {{c->host, c->port}};
    }
    t.Bool("persistent_session", &c->persistentSession);
    // MQTT 3.1.1 brokers need take no more than 23 characters; most take more,
    // so only what no broker takes is refused.
    if (t.MqttText("client_id", &c->clientId) && c->clientId.empty()) {
        Refuse(t.Line("client_id"), "'client_id' must not be empty");
    }
    t.Integer("keepalive", 5, 65535, &c->keepAliveS);
    t.MqttText("username", &c->username);
    std::string passwordFile;
    bool inline_password = t.String("password", &c->password);
    if (inline_password && c->password.size() > kMaxMqttString) {
        Refuse(t.Line("password"), "'password' is longer than MQTT's 65535 bytes");
    }
    if (t.String("password_file", &passwordFile)) {
        if (inline_password) {
            Refuse(t.Line("password_file"), "'password' and 'password_file' exclude each other");
        }
        c->password = PasswordIn(passwordFile, t.Line("password_file"));
        if (WorldReadable(passwordFile)) {
            warnings->push_back(passwordFile +
                                ": the broker's password is readable by every user of this "
                                "machine: make it readable by the bridge's user only (chmod 600)");
        }
    }
    c->hasPassword = inline_password || !passwordFile.empty();
    if (c->hasPassword && c->username.empty()) {
        Refuse(t.Line(inline_password ? "password" : "password_file"),
               "a password needs a 'username'");
    }
    t.ReadableFile("ca_file", &c->caFile);
    t.ReadableFile("ca_path", &c->caPath);
    t.ReadableFile("cert_file", &c->certFile);
    t.ReadableFile("key_file", &c->keyFile);
    if (c->certFile.empty() != c->keyFile.empty()) {
        Refuse(t.Line(c->certFile.empty() ? "key_file" : "cert_file"),
               "'cert_file' and 'key_file' go together");
    }
    if (!c->certFile.empty() && !c->Tls()) {
        Refuse(t.Line("cert_file"), "a client certificate needs TLS: set 'ca_file' or 'ca_path'");
    }
    bool clearPassword = false;
    t.Bool("allow_password_without_tls", &clearPassword);
    if (c->hasPassword && !c->Tls() && !clearPassword) {
        // Plain MQTT carries the password as it is: anyone on the way reads it.
        Refuse(t.Line(inline_password ? "password" : "password_file"),
               "without TLS the password would go to the broker in clear text: set 'ca_file' or "
               "'ca_path', or, for a broker on this host, 'allow_password_without_tls = true'");
    }
    t.Number("reconnect_min", 0.1, 3600, &c->reconnectMinS);
    t.Number("reconnect_max", 0.1, 3600, &c->reconnectMaxS);
    if (c->reconnectMaxS < c->reconnectMinS) {
        Refuse(t.Line("reconnect_max"), "'reconnect_max' is below 'reconnect_min'");
    }
}

void ReadBridge(const toml::table& root, BridgeConfig* c) {
    TableReader t(
        SubTable(root, "bridge"),
        {"prefix", "rx_qos", "tx_qos", "tx_subscription", "stats_interval", "queue_messages",
         "queue_bytes", "discovery", "discovery_interval", "memory_budget", "payload"});
    if (t.MqttText("prefix", &c->prefix) && !IsTopicPrefix(c->prefix)) {
        Refuse(t.Line("prefix"),
               "'prefix' must be topic levels joined by '/', without '+', '#' or empty levels");
    }
    if (!c->prefix.empty() && c->prefix.front() == '$') {
        // Topics that begin with '$' are the broker's own: wildcards do not
        // match them and many brokers refuse clients' publishes there.
        Refuse(t.Line("prefix"), "'prefix' must not begin with '$'");
    }
    if (c->prefix.size() + kLongestOwnSuffix > kMaxMqttString) {
        Refuse(t.Line("prefix"),
               "'prefix' is too long: the topics under it must fit in MQTT's "
               "65535 bytes");
    }
    t.Integer("rx_qos", 0, 1, &c->rxQos);
    t.Integer("tx_qos", 0, 1, &c->txQos);
    std::string subscription;
    if (t.String("tx_subscription", &subscription)) {
        if (subscription != "per_device" && subscription != "wildcard") {
            Refuse(t.Line("tx_subscription"),
                   "'tx_subscription' must be \"per_device\" (the default) or \"wildcard\"");
        }
        c->txWildcard = subscription == "wildcard";
    }
    t.Number("stats_interval", 1, 3600, &c->statsIntervalS);
    c->queueMessagesSet = t.Find("queue_messages") != nullptr;
    c->queueBytesSet = t.Find("queue_bytes") != nullptr;
    t.Integer("queue_messages", 1, 10000000, &c->queueMessages);
    t.Integer("queue_bytes", 65536, int64_t{1} << 34, &c->queueBytes);
    t.Bool("discovery", &c->discovery);
    t.Number("discovery_interval", 0, 86400, &c->discoveryIntervalS);
    t.Integer("memory_budget", 0, int64_t{1} << 40, &c->memoryBudget);
    if (c->memoryBudget != 0 && c->memoryBudget < (1u << 20)) {
        Refuse(t.Line("memory_budget"),
               "'memory_budget' must be 0 (the default) or at least 1048576");
    }
    std::string payload;
    if (t.String("payload", &payload)) {
        if (payload == "sparkplug") {
            c->payload = BridgeConfig::Payload::kSparkplug;
        } else if (payload != "raw") {
            Refuse(t.Line("payload"), "'payload' must be \"raw\" or \"sparkplug\"");
        }
        if (c->payload == BridgeConfig::Payload::kSparkplug && !SparkplugPayloadBuiltIn()) {
            Refuse(t.Line("payload"),
                   "this limbridge was built without Sparkplug B (it needs protobuf-c)");
        }
    }
}

// Sparkplug B ids are single topic levels: Sparkplug B forbids '/',
// '+' and '#' in them.
void ReadSparkplug(const toml::table& root, BridgeConfig* c, int payloadLine) {
    const toml::table& table = SubTable(root, "sparkplug");
    TableReader t(table, {"group_id", "edge_node_id"});
    if (c->payload != BridgeConfig::Payload::kSparkplug) {
        if (!table.empty()) {
            Refuse(LineOf(table), "[sparkplug] is read only with payload = \"sparkplug\"");
        }
        return;
    }
    const char* level = " must be one topic level: not empty, no '/', '+' or '#'";
    if (!t.MqttText("group_id", &c->sparkplugGroup)) {
        Refuse(payloadLine, "payload = \"sparkplug\" needs 'group_id' in [sparkplug]");
    }
    if (!IsTopicLevel(c->sparkplugGroup)) {
        Refuse(t.Line("group_id"), std::string("'group_id'") + level);
    }
    c->sparkplugNode = c->clientId;
    bool nodeSet = t.MqttText("edge_node_id", &c->sparkplugNode);
    if (!IsTopicLevel(c->sparkplugNode)) {
        Refuse(nodeSet ? t.Line("edge_node_id") : payloadLine,
               nodeSet ? std::string("'edge_node_id'") + level
                       : std::string("the edge node's id is the client id unless 'edge_node_id' "
                                     "is set, and the client id") +
                             level);
    }
    if (c->persistentSession) {
        // An edge node's session starts clean: its births tell everything
        // anew, and the death it leaves as its will ends what they began.
        Refuse(payloadLine,
               "payload = \"sparkplug\" needs a clean session: 'persistent_session' must be false");
    }
}

void ReadDevices(const toml::table& root, BridgeConfig* c) {
    const toml::node* n = root.get("device");
    if (!n) {
        Refuse(0, "no device: add at least one [[device]] table");
    }
    if (!n->is_array_of_tables()) {
        Refuse(LineOf(*n), "'device' must be tables: [[device]]");
    }
    std::map<int32_t, int> idLines;
    std::map<std::string, int> nameLines;
    std::map<std::pair<std::string, int>, const DeviceConfig*> byEndpoint;
    for (const toml::node& entry : *n->as_array()) {
        const toml::table& table = *entry.as_table();
        TableReader t(table, {"id", "address", "port", "name"});
        DeviceConfig d;
        d.line = LineOf(table);
        for (const char* key : {"id", "address", "port"}) {
            if (!t.Find(key)) {
                Refuse(d.line, std::string("device without '") + key + "'");
            }
        }
        t.Integer("id", 0, 65535, &d.id);
        if (!t.Find("address")->is_string()) {
            Refuse(t.Line("address"), kAddressesAreStrings);
        }
        t.String("address", &d.address);
        uint32_t net = 0;
        if (!limtool::ParseDottedIPv4(d.address, &net)) {
            Refuse(t.Line("address"), "'" + d.address + "' is not a dotted IPv4 address");
        }
        d.address = limtool::FormatIPv4(net);
        d.addressLine = t.Line("address");
        t.Integer("port", 1, 65535, &d.port);
        d.topicName = std::to_string(d.id);
        if (t.MqttText("name", &d.topicName) && !IsTopicLevel(d.topicName)) {
            Refuse(t.Line("name"), "'name' must be one topic level: not empty, no '/', '+' or '#'");
        }
        const char* nameKey = t.Find("name") ? "name" : "id";
        if (c->prefix.size() + 1 + d.topicName.size() + kLongestDeviceSuffix > kMaxMqttString) {
            Refuse(t.Line(nameKey), "the device's topics would be longer than MQTT's 65535 bytes");
        }
        auto id = idLines.emplace(d.id, t.Line("id"));
        if (!id.second) {
            Refuse(t.Line("id"), "duplicate device id " + std::to_string(d.id) +
                                     " (first at line " + std::to_string(id.first->second) + ")");
        }
        // "bridge" and "discovery" are the bridge's own levels under the prefix.
        if (d.topicName == "bridge" || d.topicName == "discovery") {
            Refuse(t.Line(nameKey), "the topic name '" + d.topicName + "' is the bridge's own");
        }
        auto name = nameLines.emplace(d.topicName, t.Line(nameKey));
        if (!name.second) {
            Refuse(t.Line(nameKey), "duplicate topic name '" + d.topicName + "' (first at line " +
                                        std::to_string(name.first->second) + ")");
        }
        c->devices.push_back(d);
    }
    // Two links to one device would each take its frames and its commands.
    for (const DeviceConfig& d : c->devices) {
        auto first = byEndpoint.emplace(std::make_pair(d.address, d.port), &d);
        if (!first.second) {
            Refuse(d.addressLine,
                   "device " + std::to_string(d.id) + " has the address and port of device " +
                       std::to_string(first.first->second->id) + " (line " +
                       std::to_string(first.first->second->line) + "): one device, one link");
        }
    }
    // Room for a burst of every device; stats and statuses wait elsewhere.
    if (!c->queueMessagesSet) {
        c->queueMessages = std::max(c->queueMessages, kQueueMessagesPerDevice * c->devices.size());
    }
    if (!c->queueBytesSet) {
        c->queueBytes = std::max(c->queueBytes, kQueueBytesPerDevice * c->devices.size());
    }
}

} // namespace

bool LoadBridgeConfig(const std::string& path, BridgeConfig* config, std::string* error,
                      std::vector<std::string>* warnings) {
    std::string text, why;
    if (!ReadRegularFile(path, kMaxConfigBytes, &text, &why)) {
        *error = path + ": " + why;
        return false;
    }
    if (WorldReadable(path)) {
        warnings->push_back(path +
                            ": readable by every user of this machine; it may hold the broker's "
                            "credentials: make it readable by the bridge's user only "
                            "(chmod 600 or 640)");
    }
    BridgeConfig c;
    try {
        if (int line = TooDeepLine(text)) {
            Refuse(line, "keys or tables nested too deep (more than " +
                             std::to_string(kMaxDotsOnALine) + " levels)");
        }
        toml::table root = toml::parse(text, path);
        TableReader top(root, {"broker", "bridge", "sparkplug", "device"});
        ReadBroker(root, &c, warnings);
        ReadBridge(root, &c);
        const toml::node* bridge = root.get("bridge");
        const toml::node* payload =
            bridge && bridge->is_table() ? bridge->as_table()->get("payload") : nullptr;
        ReadSparkplug(root, &c, payload ? LineOf(*payload) : 0);
        ReadDevices(root, &c);
    } catch (const toml::parse_error& e) {
        int line = static_cast<int>(e.source().begin.line);
        *error = path + ":" + std::to_string(line) + ": " +
                 (IsUnquotedAddress(text, line) ? std::string(kAddressesAreStrings)
                                                : std::string(e.description()));
        return false;
    } catch (const Refusal& r) {
        *error =
            path + (r.line > 0 ? ":" + std::to_string(r.line) : std::string()) + ": " + r.reason;
        return false;
    }
    *config = std::move(c);
    return true;
}

} // namespace limbridge
