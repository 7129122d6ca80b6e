/*
 * Turns JSON from the service into text for a person. Describe picks a formatter by the
 * notification's method, and the formatters read members through Text, Flag and Percent, which
 * tolerate absent or oddly typed values, so a malformed notification still gives a line. Hint maps
 * a failure to something to check. Only EscapeControls neutralises control characters; the other
 * functions return peer text as it came, so callers must escape it before printing.
 */
#include "smctl/render.h"

#include <cstdio>
#include <ctime>

#include "app/constants.h"

namespace smctl {

using json = nlohmann::json;

// On a value that is not an object find yields end(), so that gives "" too. A member that is null
// is present and gives "null"; the number 5 gives "5".
std::string Text(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return "";
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool Flag(const json& object, const char* key) {
    const auto it = object.find(key);
    // The type is tested first because get<bool> throws on other types; the string "true" counts
    // as false.
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

const char* YesNo(bool value) {
    return value ? "yes" : "no";
}

std::string Seconds(double s) {
    char text[32];
    // %g keeps six significant digits: 1234567 prints as 1.23457e+06 s.
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char code[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because where char is signed a UTF-8 byte such as 0xc3 would be negative, pass
        // the test for less than 0x20 and be escaped.
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F: CSI (U+009B) alone starts an escape sequence.
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(text[++i]));
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The first match wins, so the order matters: collection failures are settled by type, then come
// the remote check, the other messages and last the reason. With reason "upgrade" and message
// "firmware check failed" the hint is about the image, not the upgrade script.
std::string Hint(const std::string& method, const json& p) {
    const std::string type = Text(p, "type");
    const std::string reason = Text(p, "reason");
    const std::string message = Text(p, "message");
    if (method == protocol::kNotifyCollectSysinfo) {
        if (type == "local") {
            return std::string("check the collection script ") + kCollectionScript +
                   " and the free space in " + kCollectionOutputDir;
        }
        if (type == "upload") {
            return std::string("check mqtt_agent (") + protocol::kAgentGetS3Authentication +
                   "), the network and S3";
        }
        // Reached for any type other than local and upload, an absent one included.
        return std::string("check that a USB disk is mounted at ") + kUdiskMountPoint +
               " and has room";
    }
    if (method == protocol::kNotifySystemCheckRemote ||
        message == "check remote version number failed" || message == "check new version failed") {
        return std::string("check mqtt_agent (") + protocol::kAgentGetFwLatest +
               ") and the firmware description URL";
    }
    if (message == "network abort" || message == "download firmware failed") {
        return std::string("check the network, the firmware URL and the space in ") +
               kUpgradeTmpDir;
    }
    if (message == "firmware check failed") {
        return "the image does not match the size and MD5 of its description";
    }
    if (message == "firmware has not been downloaded") {
        return "run `smctl firmware download` first";
    }
    if (reason == "upgrade") {
        return std::string("check the upgrade script ") + kUpgradeScript + " and the image";
    }
    return std::string("check the service log ") + kLogFilePath;
}

namespace {

// A missing or non-numeric percent reads as 0.0%; get<double> would throw on a string.
std::string Percent(const json& p) {
    const auto it = p.find("percent");
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%",
                  it != p.end() && it->is_number() ? it->get<double>() : 0.0);
    return text;
}

std::string DescribeCollect(const json& p) {
    const std::string state = Text(p, "state");
    const std::string type = Text(p, "type");
    if (state != protocol::kStateCompleted) {
        return "collection " + type + " " + state + ": " + Text(p, "reason");
    }
    if (type == "local") {
        return "collection local completed: " + Text(p, "filepath") + " (" + Text(p, "filesize") +
               " bytes)";
    }
    if (type == "upload") {
        return "collection upload completed: " + Text(p, "url");
    }
    return "collection " + type + " completed";
}

// Progress states are shown with their percent. Any other state is shown after its reason, and the
// message follows only if the member is there, so no line ends in a bare colon.
std::string DescribeUpgrade(const json& p) {
    const std::string state = Text(p, "state");
    if (protocol::OneOf(state, protocol::kUpgradeProgressStates)) {
        return "firmware " + state + " " + Percent(p);
    }
    std::string line = "firmware " + Text(p, "reason") + " " + state;
    if (p.contains("message")) {
        line += ": " + Text(p, "message");
    }
    return line;
}

std::string DescribeCheck(const json& p) {
    const std::string state = Text(p, "state");
    if (state != protocol::kStateSuccess) {
        return "firmware check " + state;
    }
    // An absent or non-boolean has_new counts as false, and so reads as up to date.
    if (!Flag(p, "has_new")) {
        return "firmware check: up to date";
    }
    return "firmware check: new version " + Text(p, "version") + " (" + Text(p, "fullversion") +
           "), downloaded: " + YesNo(Flag(p, "has_downloaded")) +
           ", downloading: " + YesNo(Flag(p, "is_downloading"));
}

}  // namespace

std::string Describe(const SmctlNotification& n) {
    const std::string method = n.Method();
    if (method == protocol::kNotifyCollectSysinfo) {
        return DescribeCollect(n.Params());
    }
    if (method == protocol::kNotifySystemUpgrade) {
        return DescribeUpgrade(n.Params());
    }
    if (method == protocol::kNotifySystemCheckRemote) {
        return DescribeCheck(n.Params());
    }
    // Other methods are shown with their params as JSON, or null when there are none. value()
    // throws unless doc is an object, which Push ensures.
    return method + " " + n.doc->value("params", json()).dump();
}

// Keys absent from the result are skipped, so a result that is not an object gives no lines.
std::vector<std::string> InfoLines(const json& result) {
    static const char* const kOrder[] = {"serial_number", "product_code", "version",
                                         "fullversion",   "hwver",        "mac_address"};
    std::vector<std::string> lines;
    for (const char* key : kOrder) {
        if (result.contains(key)) {
            char name[32];
            // The longest key, serial_number, has 13 characters, so the values line up in column
            // 16.
            std::snprintf(name, sizeof name, "%-14s ", key);
            lines.push_back(name + Text(result, key));
        }
    }
    return lines;
}

std::string Clock24() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, whereas localtime's shared one could be overwritten
    // by another thread.
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace smctl
