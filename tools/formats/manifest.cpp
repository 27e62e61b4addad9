/*
 * Reads and writes the JSON manifest that stands beside a collection's pictures. parse_manifest
 * checks each field in turn and fills a Manifest, stopping at the first problem with one message
 * naming the field and its value. manifest_text turns an Fpg and its picture names back into such
 * a document. The helpers serve the checking: shown trims quoted values, from_hex and whole_in
 * validate hex fields and numbers, Fail sets the message and returns false, and parse_document
 * turns parser exceptions into line, column or field messages.
 */
#include "manifest.h"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace formats {

using json = nlohmann::ordered_json;

namespace {

// A value as the manifest shows it, cut to a readable length.
std::string shown(const std::string& text) {
    // Values up to 40 characters are shown whole; a 50-character one shows its first 40 followed
    // by "...", 43 in all.
    constexpr size_t MOST = 40;
    return text.size() <= MOST ? text : text.substr(0, MOST) + "...";
}
// JSON values are shown as dumped, so a string keeps its quotes and a list its brackets.
std::string shown(const json& v) { return shown(v.dump()); }

// Fills out with n bytes from exactly 2n hex digits of either case, "0aFF" giving 0x0A, 0xFF; any
// other length or a non-hex digit gives false, possibly after some bytes were already written.
bool from_hex(const std::string& text, uint8_t* out, size_t n) {
    if (text.size() != 2 * n) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// A whole number in [lo, hi], whatever JSON kept it as.
bool whole_in(const json& v, int64_t lo, int64_t hi, int64_t& out) {
    // Unsigned values are read as uint64_t first so one above INT64_MAX is refused rather than
    // wrapped; 300 with hi 255 fails here.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) return false;
        out = static_cast<int64_t>(u);
        return out >= lo;
    }
    // Floating-point numbers, even 2.0, and non-numbers are refused.
    if (!v.is_number_integer()) return false;
    out = v.get<int64_t>();
    return out >= lo && out <= hi;
}

// Holds the caller's error string, so return fail(...) both records the message and returns false.
struct Fail {
    std::string& error;
    bool operator()(const std::string& what) const {
        error = what;
        return false;
    }
};

bool parse_document(const Bytes& text, json& doc, std::string& error) {
    // The key being read when the parser stops names the field at fault.
    std::string key;
    // Called for every parse event; returning true keeps every value, and only keys are recorded.
    auto note_key = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && parsed.is_string()) key = parsed.get<std::string>();
        return true;
    };
    try {
        doc = json::parse(text.begin(), text.end(), note_key);
        return true;
    } catch (const json::parse_error& e) {
        size_t line = 1, column = 1;
        for (size_t i = 0; i + 1 < e.byte && i < text.size(); ++i) {
            if (text[i] == '\n')
                ++line, column = 1;
            else
                ++column;
        }
        error = "not valid JSON (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
    } catch (const json::exception& e) {
        // A number too large for any number type: the library quotes it.
        std::string what = e.what();
        // The value is the text between the first and last apostrophe of the library's message, or
        // empty when there is none.
        size_t open = what.find('\''), close = what.rfind('\'');
        std::string value = open != std::string::npos && close > open ? what.substr(open + 1, close - open - 1) : "";
        // The field named is the last key read before the failure; with none yet the message says
        // "a value".
        error = (key.empty() ? std::string("a value") : "\"" + key + "\"") + ": the number " + shown(value) +
                " is out of range";
    }
    return false;
}

}  // namespace

// Two lowercase hex digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff", which from_hex
// reads back.
std::string hex_of(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return s;
}

bool parse_manifest(const Bytes& text, const std::string& base_dir, Manifest& m, std::string& error) {
    // The output is reset first, so fields missing from the document keep Manifest's defaults.
    m = Manifest{};
    Fail fail{error};
    json doc;
    if (!parse_document(text, doc, error)) return false;
    if (!doc.is_object()) return fail("not a collection manifest (expected a JSON object)");
    std::filesystem::path base(base_dir);
    // Relative names are joined to the manifest's folder; an absolute name replaces it, as
    // std::filesystem's operator/ does.
    auto resolve = [&](const std::string& f) { return (base / f).string(); };

    // The refusal quotes the given value only when the key exists.
    if (!doc.contains("kind") || !doc["kind"].is_string())
        return fail("\"kind\" must be \"8-bit\" or \"16-bit\"" +
                    (doc.contains("kind") ? ", not " + shown(doc["kind"]) : ""));
    std::string kind = doc["kind"].get<std::string>();
    if (kind == "8-bit")
        m.depth = Depth::bits8;
    else if (kind == "16-bit")
        m.depth = Depth::bits16;
    else
        return fail("\"kind\" must be \"8-bit\" or \"16-bit\", not " + shown(doc["kind"]));

    // Optional: left out, the byte stays 0, matching manifest_text, which writes it only when
    // nonzero.
    if (doc.contains("signature_byte")) {
        int64_t v;
        if (!whole_in(doc["signature_byte"], 0, 255, v))
            return fail("\"signature_byte\" must be a whole number 0..255, not " + shown(doc["signature_byte"]));
        m.signature_byte = static_cast<uint8_t>(v);
    }
    if (m.depth == Depth::bits8) {
        if (!doc.contains("palette") || !doc["palette"].is_string() || doc["palette"].get<std::string>().empty())
            return fail("an 8-bit collection needs \"palette\": a PAL, FPG or PNG file");
        m.palette = resolve(doc["palette"].get<std::string>());
        // Optional; when absent the tail stays all zero, which is exactly when manifest_text
        // leaves it out.
        if (doc.contains("palette_block_tail")) {
            const json& t = doc["palette_block_tail"];
            if (!t.is_string() || !from_hex(t.get<std::string>(), m.palette_tail.data(), m.palette_tail.size()))
                return fail("\"palette_block_tail\" must be 1152 hexadecimal digits, not " + shown(t));
        }
    }
    if (!doc.contains("graphics") || !doc["graphics"].is_array())
        return fail("\"graphics\" must be a list" +
                    (doc.contains("graphics") ? ", not " + shown(doc["graphics"]) : ""));
    // n counts graphics from 1 for the messages.
    int n = 0;
    for (const json& g : doc["graphics"]) {
        std::string at = "graphic " + std::to_string(++n) + ": ";
        if (!g.is_object()) return fail(at + "must be an object, not " + shown(g));
        ManifestEntry e;
        int64_t code;
        if (!g.contains("code")) return fail(at + "\"code\" is missing");
        // Checked before the range so a floating-point code gets the whole-number message, not the
        // range one.
        if (!g["code"].is_number_integer())
            return fail(at + "\"code\" must be a whole number, not " + shown(g["code"]));
        if (!whole_in(g["code"], INT32_MIN, INT32_MAX, code))
            return fail(at + "\"code\" " + shown(g["code"]) + " is out of range (the file keeps 32 bits)");
        e.code = static_cast<int32_t>(code);
        // Codes outside 1..999 still pack as given; the note is kept in m.notes for the caller to
        // report.
        if (code < 1 || code > 999)
            m.notes.push_back(at + "code " + std::to_string(code) +
                              " is packed, but the runtime keeps only codes 1..999");
        // description is read before description_bytes, which is compared against it.
        if (g.contains("description")) {
            const json& d = g["description"];
            if (!d.is_string()) return fail(at + "\"description\" must be text, not " + shown(d));
            if (!utf8_to_latin1(d.get<std::string>(), e.description))
                return fail(at + "\"description\" has a character outside Latin-1: " + shown(d));
            // The limit is on Latin-1 bytes, so é counts once here though it takes two UTF-8
            // bytes.
            if (e.description.size() > FPG_DESCRIPTION)
                return fail(at + "\"description\" is longer than 48 bytes: " + shown(d));
        }
        if (g.contains("description_bytes")) {
            const json& d = g["description_bytes"];
            if (!d.is_string() || !from_hex(d.get<std::string>(), e.description_bytes.data(), FPG_DESCRIPTION))
                return fail(at + "\"description_bytes\" must be 96 hexadecimal digits, not " + shown(d));
            // The raw field must begin with the description up to its first NUL; with no
            // description it must begin with a NUL.
            std::string kept(reinterpret_cast<const char*>(e.description_bytes.data()),
                             strnlen(reinterpret_cast<const char*>(e.description_bytes.data()), FPG_DESCRIPTION));
            if (kept != e.description)
                return fail(
                    at + "\"description_bytes\" do not start with the \"description\"; change both or drop the bytes");
            e.has_description_bytes = true;
        }
        // A picture file is required for every graphic, and an empty name is refused.
        if (!g.contains("file") || !g["file"].is_string() || g["file"].get<std::string>().empty())
            return fail(at + "\"file\" must name a PNG picture" +
                        (g.contains("file") ? ", not " + shown(g["file"]) : ""));
        e.file = resolve(g["file"].get<std::string>());
        if (g.contains("points")) {
            if (!g["points"].is_array())
                return fail(at + "\"points\" must be a list of [x, y] pairs, not " + shown(g["points"]));
            for (const json& p : g["points"]) {
                int64_t x, y;
                if (!p.is_array() || p.size() != 2 || !p[0].is_number_integer() || !p[1].is_number_integer())
                    return fail(at + "each control point must be [x, y] with whole numbers, not " + shown(p));
                // Both coordinates must fit 16 bits, the width the record stores them in.
                if (!whole_in(p[0], 0, 65535, x) || !whole_in(p[1], 0, 65535, y))
                    return fail(at + "control point " + shown(p) + " outside 0..65535");
                e.points.emplace_back(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
            }
        }
        m.entries.push_back(std::move(e));
    }
    return true;
}

// Keys keep insertion order (ordered_json), so the output lists kind, signature byte, palette and
// graphics in that order.
std::string manifest_text(const Fpg& fpg, const std::vector<std::string>& files) {
    json manifest;
    manifest["kind"] = fpg.depth == Depth::bits8 ? "8-bit" : "16-bit";
    if (fpg.signature_byte) manifest["signature_byte"] = fpg.signature_byte;
    if (fpg.depth == Depth::bits8) {
        // The palette is always named palette.pal, the file extract writes beside the manifest.
        manifest["palette"] = "palette.pal";
        bool tail = false;
        // The tail goes in only when some byte is nonzero; otherwise parse_manifest defaults it to
        // zeros.
        for (uint8_t b : fpg.palette_tail) tail = tail || b;
        if (tail) manifest["palette_block_tail"] = hex_of(fpg.palette_tail.data(), fpg.palette_tail.size());
    }
    json graphics = json::array();
    for (size_t i = 0; i < fpg.graphics.size(); ++i) {
        const FpgGraphic& g = fpg.graphics[i];
        json points = json::array();
        for (auto [x, y] : g.points) points.push_back({x, y});
        json entry = {{"code", g.code}, {"description", latin1_to_utf8(g.description)}};
        if (g.has_description_bytes) entry["description_bytes"] = hex_of(g.description_bytes.data(), FPG_DESCRIPTION);
        // files must hold one name per graphic in the same order; files[i] names graphic i's
        // picture.
        entry["file"] = files[i];
        entry["points"] = points;
        graphics.push_back(entry);
    }
    manifest["graphics"] = graphics;
    // Two-space indentation and a final newline.
    return manifest.dump(2) + "\n";
}

}  // namespace formats
