/*
 * Builds the user-facing text of a StoreError from its kind: Sqlite and Message give detail
 * unchanged, Json and Invalid put a fixed phrase before it, and SchemaTooNew uses the two version
 * numbers instead.
 */
#include "storage/store_error.hpp"

#include <fmt/format.h>

namespace tavlen::storage {

std::string StoreError::text() const {
    switch (kind) {
        case Kind::Sqlite:
            return detail;
        case Kind::Json:
            return fmt::format("stored JSON is invalid: {}", detail);
        case Kind::SchemaTooNew:
            return fmt::format("database schema version {} is newer than this build supports ({})", found,
                               supported);
        case Kind::Invalid:
            return fmt::format("stored value is invalid: {}", detail);
        case Kind::Message:
            return detail;
    }
    return detail;
}

}  // namespace tavlen::storage
