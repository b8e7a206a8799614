#include "core/ids.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tavlen::core {

std::string new_id() {
    // The generator seeds itself from the OS once per thread; it is not thread-safe to share.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace tavlen::core
