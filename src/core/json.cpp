#include "core/json.hpp"

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tavlen {
namespace {

std::string dump_one(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Replies carry whole files and diffs, so their text is written by the run-copying writer; what it
// cannot write byte for byte as nlohmann would (text that is not UTF-8, floating-point numbers) is
// left to nlohmann, so the text is the same either way.
void write_string(core::JsonText& out, const std::string& s) {
    if (!out.string_if_utf8(s)) out.raw(dump_one(Json(s)));
}

void write_value(core::JsonText& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out.raw("{");
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                out.raw(first ? "" : ",");
                first = false;
                write_string(out, key);
                out.raw(":");
                write_value(out, item);
            }
            out.raw("}");
            return;
        }
        case Json::value_t::array: {
            out.raw("[");
            bool first = true;
            for (const auto& item : value) {
                out.raw(first ? "" : ",");
                first = false;
                write_value(out, item);
            }
            out.raw("]");
            return;
        }
        case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::number_unsigned: out.number(value.get<std::uint64_t>()); return;
        case Json::value_t::number_integer: out.number(value.get<std::int64_t>()); return;
        case Json::value_t::boolean: out.boolean(value.get<bool>()); return;
        case Json::value_t::null: out.null(); return;
        default: out.raw(dump_one(value)); return;
    }
}

}  // namespace

std::string dump_text(const Json& value) {
    core::JsonText out;
    write_value(out, value);
    return std::move(out).take();
}

}  // namespace tavlen
