// The version comes from the project's version in CMake (IXO_VERSION).
#include <ixolib/transport/version.hpp>

namespace ixo { namespace transport {

const char* version()
{
    return IXO_VERSION;
}

}} // namespace ixo::transport
