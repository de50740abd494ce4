#include "utils/config_parser.hpp"
#include <boost/property_tree/ini_parser.hpp>

namespace ixo {

config_parser::config_parser(const std::string& path)
{
    if (path.empty())
        return;
    try {
        boost::property_tree::read_ini(path, _pt);
    } catch (const boost::property_tree::file_parser_error& e) {
        throw config_parse_error(path, e.message(), e.line());
    } catch (const boost::property_tree::ptree_error& e) {
        throw config_parse_error(path, e.what(), 0);
    }
}

std::vector<std::string> config_parser::sections() const
{
    std::vector<std::string> out;
    for (const auto& child : _pt)
        out.push_back(child.first);
    return out;
}

std::vector<std::string> config_parser::options(const std::string& section) const
{
    std::vector<std::string> out;
    auto sec = _pt.get_child_optional(boost::property_tree::ptree::path_type(section));
    if (!sec)
        return out;
    for (const auto& child : *sec)
        out.push_back(child.first);
    return out;
}

void config_parser::read_file(const std::string& path)
{
    config_parser other(path);
    // Merge into a copy so that a key that cannot be read back leaves this
    // configuration as it was, instead of half of the file applied.
    config_parser merged;
    merged._pt = _pt;
    for (const std::string& section : other.sections())
        for (const std::string& key : other.options(section))
            merged.set(section, key, other.get(section, key));
    _pt.swap(merged._pt);
}

} // namespace ixo
