// The transport's version, as the package was built.
#pragma once

namespace ixo { namespace transport {

// "MAJOR.MINOR.PATCH", the version of the package this library came from.
const char* version();

}} // namespace ixo::transport
