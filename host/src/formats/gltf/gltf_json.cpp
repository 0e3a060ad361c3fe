/*
 * Gives typed access to members of parsed glTF JSON and finds where replaceable values stand in
 * its raw text. The member getters look up through Member and turn a value of the wrong type into
 * a thrown Refusal that names the place. ScanSpans works on the text itself: one cursor moves
 * forward over it, Members and Items walk objects and arrays, and the callbacks they run must each
 * consume one value. The scanner checks little of the syntax, so the parser must have accepted the
 * text first. The spans are byte offsets into that text and hold as long as it is unchanged.
 */
#include "formats/gltf/gltf_json.h"

#include <algorithm>
#include <cstring>

namespace deformhost::gltf {

namespace {

// Walks JSON text that the parser has accepted and finds the spans of the values that
// writing may replace. A key given twice takes its last value, as the parser does.
class SpanScanner {
  public:
    explicit SpanScanner(std::string_view text) : t_(text) {}

    TextSpans Scan() {
        TextSpans spans;
        // A UTF-8 byte order mark is stepped over but still counted, so the offsets stay relative
        // to the text as given.
        if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
        Ws();
        Members([&](const std::string& key) {
            if (key == "accessors") {
                // Cleared so that a repeated key leaves no spans of the earlier array behind.
                spans.accessors.clear();
                Items([&](std::size_t i) {
                    spans.accessors.resize(i + 1);
                    AccessorSpans& a = spans.accessors[i];
                    a = {};
                    Members([&](const std::string& k) {
                        if (k == "min")
                            a.min = Array(&a.minItems);
                        else if (k == "max")
                            a.max = Array(&a.maxItems);
                        else
                            Skip();
                    });
                });
            } else if (key == "buffers" || key == "images") {
                const bool buffers = key == "buffers";
                std::vector<Span>& uris = buffers ? spans.bufferUris : spans.imageUris;
                uris.clear();
                if (buffers) spans.bufferObjects.clear(), spans.bufferUriMembers.clear();
                Items([&](std::size_t i) {
                    uris.resize(i + 1);
                    uris[i] = {};
                    // The object's span starts at its brace; the cursor stands just past the
                    // closing one when Members returns.
                    Span object{p_, p_, true}, member;
                    Members([&](const std::string& k) {
                        if (k != "uri") return Skip();
                        // Taken before the value is read: keyBegin_ is shared by all nesting
                        // levels, and a nested Members call would overwrite it.
                        member.begin = keyBegin_;
                        uris[i] = Value();
                        member.end = uris[i].end;
                        member.found = true;
                    });
                    object.end = p_;
                    if (!buffers) return;
                    spans.bufferObjects.resize(i + 1);
                    spans.bufferUriMembers.resize(i + 1);
                    spans.bufferObjects[i] = object;
                    spans.bufferUriMembers[i] = member;
                });
            } else {
                Skip();
            }
        });
        return spans;
    }

  private:
    char At() const { return p_ < t_.size() ? t_[p_] : '\0'; }
    void Ws() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
    }
    void StringToken() {
        ++p_;
        while (p_ < t_.size() && t_[p_] != '"') p_ += t_[p_] == '\\' ? 2 : 1;
        p_ = std::min(p_ + 1, t_.size());
    }
    std::string Key() {
        std::size_t begin = p_;
        StringToken();
        std::string_view token = t_.substr(begin, p_ - begin);
        if (token.find('\\') == std::string_view::npos)
            return std::string(token.substr(1, token.size() >= 2 ? token.size() - 2 : 0));
        return Json::parse(token).get<std::string>();
    }
    void Skip() {
        char c = At();
        if (c == '"') {
            StringToken();
        } else if (c == '{' || c == '[') {
            // Both kinds of bracket share one depth, which is enough in text known to be well
            // formed. Strings are consumed whole, so brackets inside them do not count.
            int depth = 0;
            do {
                c = At();
                if (c == '"') {
                    StringToken();
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                if (c == '}' || c == ']') --depth;
                ++p_;
            } while (depth > 0 && p_ < t_.size());
        } else {
            while (p_ < t_.size() && std::strchr(",}] \t\n\r", t_[p_]) == nullptr) ++p_;
        }
    }
    Span Value() {
        Span s;
        s.begin = p_;
        Skip();
        s.end = p_;
        s.found = true;
        return s;
    }
    Span Array(std::vector<Span>* items) {
        items->clear();
        // A value that is no array still gets its span, with no item spans.
        if (At() != '[') return Value();
        Span s;
        s.begin = p_;
        Items([&](std::size_t) { items->push_back(Value()); });
        s.end = p_;
        s.found = true;
        return s;
    }
    template <typename F>
    void Members(F onValue) {
        // Any other value is skipped whole without calling onValue, so the cursor ends behind the
        // value either way.
        if (At() != '{') return Skip();
        ++p_;
        Ws();
        while (p_ < t_.size() && At() == '"') {
            keyBegin_ = p_;
            std::string key = Key();
            Ws();
            ++p_;  // ':'
            Ws();
            onValue(key);
            Ws();
            if (At() != ',') break;
            ++p_;
            Ws();
        }
        ++p_;  // '}'
    }
    template <typename F>
    void Items(F onItem) {
        if (At() != '[') return Skip();
        ++p_;
        Ws();
        for (std::size_t i = 0; p_ < t_.size() && At() != ']'; ++i) {
            onItem(i);
            Ws();
            if (At() != ',') break;
            ++p_;
            Ws();
        }
        ++p_;  // ']'
    }

    std::string_view t_;
    std::size_t p_ = 0;
    std::size_t keyBegin_ = 0;  // where the member being read has its key
};

}  // namespace

// Does not return, which lets callers use a value right after the check that may refuse it.
void Refuse(std::string message) { throw Refusal{std::move(message)}; }

std::string N(uint64_t v) { return std::to_string(v); }

const Json* Member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

uint64_t AsUint(const Json& v, const std::string& what, const char* key) {
    // The parser holds a literal such as 3 as unsigned, but -1 and 3.0 as other number types, so
    // both of those are refused.
    if (!v.is_number_unsigned()) Refuse(what + ": '" + key + "' is not a non-negative integer");
    return v.get<uint64_t>();
}

uint64_t UintMember(const Json& o, const char* key, const std::string& what, uint64_t fallback) {
    const Json* v = Member(o, key);
    return v == nullptr ? fallback : AsUint(*v, what, key);
}

uint64_t RequiredUint(const Json& o, const char* key, const std::string& what) {
    const Json* v = Member(o, key);
    if (v == nullptr) Refuse(what + ": '" + key + "' is missing");
    return AsUint(*v, what, key);
}

// An index into one of the root's arrays; -1 when absent.
int64_t IndexMember(const Json& o, const char* key, const std::string& what, std::size_t size,
                    const char* array) {
    const Json* v = Member(o, key);
    if (v == nullptr) return -1;
    uint64_t i = AsUint(*v, what, key);
    // With a size of 3, indices 0 to 2 pass and 3 is refused, so a result other than -1 can be
    // used on the array unchecked.
    if (i >= size) Refuse(what + ": " + key + " " + N(i) + " does not exist (" + N(size) + " " + array + ")");
    return static_cast<int64_t>(i);
}

bool BoolMember(const Json& o, const char* key, const std::string& what) {
    const Json* v = Member(o, key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) Refuse(what + ": '" + key + "' is not true or false");
    return v->get<bool>();
}

const std::string* StringMember(const Json& o, const char* key, const std::string& what) {
    const Json* v = Member(o, key);
    if (v == nullptr) return nullptr;
    if (!v->is_string()) Refuse(what + ": '" + key + "' is not a string");
    // Points into the JSON document, so it is valid only while that value stays in place.
    return v->get_ptr<const std::string*>();
}

const Json& ArrayMember(const Json& o, const char* key, const std::string& what) {
    // Static, because the caller gets a reference that must outlive this call.
    static const Json kEmpty = Json::array();
    const Json* v = Member(o, key);
    if (v == nullptr) return kEmpty;
    if (!v->is_array()) Refuse(what + ": '" + key + "' is not an array");
    return *v;
}

const Json& ObjectMember(const Json& o, const char* key, const std::string& what) {
    static const Json kEmpty = Json::object();
    const Json* v = Member(o, key);
    if (v == nullptr) return kEmpty;
    if (!v->is_object()) Refuse(what + ": '" + key + "' is not a JSON object");
    return *v;
}

const Json& ObjectAt(const Json& array, std::size_t i, const std::string& what) {
    // Indexing a const array is not range checked: i must be below its size.
    if (!array[i].is_object()) Refuse(what + " is not a JSON object");
    return array[i];
}

// n numbers (doubles); false when absent.
bool NumbersMember(const Json& o, const char* key, std::size_t n, const std::string& what, double* out) {
    const Json* v = Member(o, key);
    // out is left untouched here, so defaults the caller put there stay.
    if (v == nullptr) return false;
    if (!v->is_array() || v->size() != n)
        Refuse(what + ": '" + key + "' is not an array of " + N(n) + " numbers");
    for (std::size_t i = 0; i < n; ++i) {
        if (!(*v)[i].is_number()) Refuse(what + ": '" + key + "' is not an array of " + N(n) + " numbers");
        out[i] = (*v)[i].get<double>();
    }
    return true;
}

TextSpans ScanSpans(std::string_view text) { return SpanScanner(text).Scan(); }

}  // namespace deformhost::gltf
