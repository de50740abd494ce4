/*
 * Returns the two paths the build passes in as macros, as fresh strings, and refuses to compile
 * without either one.
 */
#include <ixo/build_info.hpp>

#ifndef IXO_PKG_DATA_DIR
#error "IXO_PKG_DATA_DIR must be defined by the build"
#endif
#ifndef IXO_INSTALL_PREFIX
#error "IXO_INSTALL_PREFIX must be defined by the build"
#endif

namespace ixo { namespace build_info {

const std::string pkg_data_dir()
{
    return IXO_PKG_DATA_DIR;
}

const std::string install_prefix()
{
    return IXO_INSTALL_PREFIX;
}

}} // namespace ixo::build_info
