// The root of the library's loadable features.
#ifndef TORVANE_FEATURE_HPP
#define TORVANE_FEATURE_HPP

#include "torvane/export.hpp"

namespace torvane {

/// Root class of every loadable feature. Destroying a feature through a
/// `Feature` pointer destroys the whole object.
class TORVANE_EXPORT Feature {
 public:
  virtual ~Feature();
};

}  // namespace torvane

#endif  // TORVANE_FEATURE_HPP
