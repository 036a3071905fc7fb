/*
 * Exposes the core's family catalogue to Python. family_table turns each descriptor into a dict of
 * strings, a flag and lists of names. family_shape_values parses a family name, reads a 1-D array
 * of fitted shape coordinates, asks the core for the reported values and keys them by the
 * descriptor's shape names. register_families binds both to the module.
 */
#include "families.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>

#include "../common.hpp"
#include "family/catalogue.hpp"

namespace vorsk::py_bindings {

namespace {

// The switch covers every route shown; the trailing return gives out-of-range enum values a name,
// reporting them as "standard".
std::string_view route_name(FamilyRoute route) {
  switch (route) {
    case FamilyRoute::Standard: return "standard";
    case FamilyRoute::Shape: return "shape";
    case FamilyRoute::Ordinal: return "ordinal";
    case FamilyRoute::Quantile: return "quantile";
  }
  return "standard";
}

// As with route_name, a value outside the listed domains falls through and is reported as "any".
std::string_view domain_name(ResponseDomain domain) {
  switch (domain) {
    case ResponseDomain::Any: return "any";
    case ResponseDomain::NonNegative: return "non-negative";
    case ResponseDomain::Positive: return "positive";
    case ResponseDomain::UnitInterval: return "unit interval";
    case ResponseDomain::Categories: return "categories";
    case ResponseDomain::Finite: return "finite";
  }
  return "any";
}

// Builds a fresh list on each call, so callers may change it without touching the catalogue;
// entries keep the order of family_descriptors().
py::list family_table() {
  py::list out;
  for (const FamilyDescriptor& d : family_descriptors()) {
    py::dict entry;
    py::list names;
    // Names are copied in descriptor order, so the first entry of "names" is the descriptor's
    // first name.
    for (const std::string_view n : d.names) names.append(py::str(std::string(n)));
    entry["names"] = names;
    entry["route"] = std::string(route_name(d.route));
    entry["link"] = std::string(link_kind_name(d.link));
    entry["response"] = std::string(domain_name(d.domain));
    entry["scale_estimated"] = d.scale_estimated;
    py::list shapes;
    for (const std::string_view n : d.shape_names) shapes.append(py::str(std::string(n)));
    entry["shape_names"] = shapes;
    py::list alternatives;
    for (const std::string_view n : d.overdispersed) alternatives.append(py::str(std::string(n)));
    entry["overdispersed"] = alternatives;
    out.append(entry);
  }
  return out;
}

// With c_style and forcecast, pybind11 converts the argument to contiguous float64 before the
// call, so s.data() can be read with unit stride whatever dtype or strides the caller passed.
py::dict shape_values(const std::string& family, const py::array_t<double, py::array::c_style | py::array::forcecast>& s) {
  const auto id = parse_family_name(family);
  // The name is checked before the array's shape, so an unknown family is reported even when the
  // coordinates are also malformed.
  if (!id) raise(PyExc_ValueError, "unknown family " + family);
  if (s.ndim() != 1) raise(PyExc_ValueError, "shape coordinates must be 1-dimensional");
  // Copies the coordinates into an owned Vector rather than keeping a map over the NumPy buffer.
  const Vector coords = Eigen::Map<const Vector>(s.data(), s.shape(0));
  py::dict out;
  const std::vector<std::vector<double>> values = family_shape_values(*id, coords);
  const FamilyDescriptor d = family_descriptor(*id);
  // Stops at the shorter of the value list and the name list, so a family with no shape names
  // gives an empty dict and values without a name are dropped.
  for (std::size_t j = 0; j < values.size() && j < d.shape_names.size(); ++j) {
    const std::string name(d.shape_names[j]);
    // Ordinal families report the whole list of values under each name; every other route reports
    // only the first value as a single float.
    if (d.route == FamilyRoute::Ordinal) out[py::str(name)] = values[j];
    else out[py::str(name)] = values[j].front();
  }
  return out;
}

}  // namespace

void register_families(py::module_& m) {
  m.def("family_table", &family_table,
        "family_table()\n--\n\nEvery family: its names (primary first), route, link, response domain, whether "
        "the fit estimates a scale, the names of its shape parameters and, for a family whose dispersion is "
        "fixed at 1, the families to suggest when the data vary more.");
  m.def("family_shape_values", &shape_values, py::arg("family"), py::arg("shape_params"),
        "family_shape_values(family, shape_params)\n--\n\nThe reported values of a family's shape parameters "
        "from its fitted coordinates, by name (empty for a family without them or coordinates of another "
        "length).");
}

}  // namespace vorsk::py_bindings
