#pragma once
// The document types a record may hold, in the order the model is offered them and the
// window lists them. Narrower names the model may answer are mapped onto these.

#include <array>

namespace kavrel {

inline constexpr std::array<const char*, 11> kDocumentTypes = {"Financial",
                                                              "Identity & Legal",
                                                              "Professional",
                                                              "Academic & Educational",
                                                              "Reports & Analysis",
                                                              "Medical & Health",
                                                              "Technical & Code",
                                                              "Media & Creative",
                                                              "Personal & Correspondence",
                                                              "Property & Ownership",
                                                              "Other / Misc"};

}  // namespace kavrel
