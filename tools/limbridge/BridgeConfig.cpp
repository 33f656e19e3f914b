#include "tools/limbridge/BridgeConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>

#include "tools/common/ToolArgs.h"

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

// A topic level must not bring MQTT's wildcards or separators with it: the
// bridge subscribes to exactly the tx topics it builds, and a wildcard in one
// would let commands in on topics nobody configured.
bool IsTopicLevel(const std::string& s) {
    return !s.empty() && s.find_first_of("/+#") == std::string::npos &&
           s.find('\0') == std::string::npos;
}

bool IsTopicPrefix(const std::string& s) {
    if (s.empty() || s.front() == '/' || s.back() == '/' || s.find("//") != std::string::npos) {
        return false;
    }
    return s.find_first_of("+#") == std::string::npos && s.find('\0') == std::string::npos;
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

std::string FirstLineOf(const std::string& path, int keyLine) {
    std::ifstream in(path);
    if (!in) {
        Refuse(keyLine, "'password_file': cannot read '" + path + "': " + std::strerror(errno));
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

bool WorldReadable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH);
}

void ReadBroker(const toml::table& root, BridgeConfig* c, std::vector<std::string>* warnings) {
    TableReader t(
        SubTable(root, "broker"),
        {"host", "port", "client_id", "keepalive", "username", "password", "password_file",
         "ca_file", "ca_path", "cert_file", "key_file", "reconnect_min", "reconnect_max"});
    if (t.String("host", &c->host) && c->host.empty()) {
        Refuse(t.Line("host"), "'host' must not be empty");
    }
    t.Integer("port", 1, 65535, &c->port);
    // MQTT 3.1.1 brokers need take no more than 23 characters; most take more,
    // so only what no broker takes is refused.
    if (t.String("client_id", &c->clientId) && c->clientId.empty()) {
        Refuse(t.Line("client_id"), "'client_id' must not be empty");
    }
    t.Integer("keepalive", 5, 65535, &c->keepAliveS);
    t.String("username", &c->username);
    std::string passwordFile;
    bool inline_password = t.String("password", &c->password);
    if (t.String("password_file", &passwordFile)) {
        if (inline_password) {
            Refuse(t.Line("password_file"), "'password' and 'password_file' exclude each other");
        }
        c->password = FirstLineOf(passwordFile, t.Line("password_file"));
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
    t.Number("reconnect_min", 0.1, 3600, &c->reconnectMinS);
    t.Number("reconnect_max", 0.1, 3600, &c->reconnectMaxS);
    if (c->reconnectMaxS < c->reconnectMinS) {
        Refuse(t.Line("reconnect_max"), "'reconnect_max' is below 'reconnect_min'");
    }
}

void ReadBridge(const toml::table& root, BridgeConfig* c) {
    TableReader t(SubTable(root, "bridge"),
                  {"prefix", "rx_qos", "tx_qos", "stats_interval", "queue_messages", "queue_bytes",
                   "discovery", "discovery_interval", "memory_budget"});
    if (t.String("prefix", &c->prefix) && !IsTopicPrefix(c->prefix)) {
        Refuse(t.Line("prefix"),
               "'prefix' must be topic levels joined by '/', without '+', '#' or empty levels");
    }
    t.Integer("rx_qos", 0, 1, &c->rxQos);
    t.Integer("tx_qos", 0, 1, &c->txQos);
    t.Number("stats_interval", 1, 3600, &c->statsIntervalS);
    t.Integer("queue_messages", 1, 10000000, &c->queueMessages);
    t.Integer("queue_bytes", 65536, int64_t{1} << 34, &c->queueBytes);
    t.Bool("discovery", &c->discovery);
    t.Number("discovery_interval", 0, 86400, &c->discoveryIntervalS);
    t.Integer("memory_budget", 0, int64_t{1} << 40, &c->memoryBudget);
    if (c->memoryBudget != 0 && c->memoryBudget < (1u << 20)) {
        Refuse(t.Line("memory_budget"),
               "'memory_budget' must be 0 (the default) or at least 1048576");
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
        t.String("address", &d.address);
        uint32_t net = 0;
        if (!limtool::ParseDottedIPv4(d.address, &net)) {
            Refuse(t.Line("address"), "'" + d.address + "' is not a dotted IPv4 address");
        }
        d.address = limtool::FormatIPv4(net);
        t.Integer("port", 1, 65535, &d.port);
        d.topicName = std::to_string(d.id);
        if (t.String("name", &d.topicName) && !IsTopicLevel(d.topicName)) {
            Refuse(t.Line("name"), "'name' must be one topic level: not empty, no '/', '+' or '#'");
        }
        auto id = idLines.emplace(d.id, t.Line("id"));
        if (!id.second) {
            Refuse(t.Line("id"), "duplicate device id " + std::to_string(d.id) +
                                     " (first at line " + std::to_string(id.first->second) + ")");
        }
        // "bridge" and "discovery" are the bridge's own levels under the prefix.
        if (d.topicName == "bridge" || d.topicName == "discovery") {
            Refuse(t.Line(t.Find("name") ? "name" : "id"),
                   "the topic name '" + d.topicName + "' is the bridge's own");
        }
        auto name = nameLines.emplace(d.topicName, d.line);
        if (!name.second) {
            Refuse(t.Line(t.Find("name") ? "name" : "id"),
                   "duplicate topic name '" + d.topicName + "' (first at line " +
                       std::to_string(name.first->second) + ")");
        }
        c->devices.push_back(d);
    }
}

} // namespace

bool LoadBridgeConfig(const std::string& path, BridgeConfig* config, std::string* error,
                      std::vector<std::string>* warnings) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        *error = path + ": cannot read: " + std::strerror(errno);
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
        toml::table root = toml::parse(text.str(), path);
        TableReader top(root, {"broker", "bridge", "device"});
        ReadBroker(root, &c, warnings);
        ReadBridge(root, &c);
        ReadDevices(root, &c);
    } catch (const toml::parse_error& e) {
        *error = path + ":" + std::to_string(e.source().begin.line) + ": " +
                 std::string(e.description());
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
