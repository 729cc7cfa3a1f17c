#pragma once

// A schema column for the schema tests: id, name, type text and whether it is required.

#include <cstdint>
#include <string>

#include "core/metadata/schema.h"

namespace vedirivire::core::manifest::schema {

inline metadata::SchemaField fld(std::int32_t id, std::string name, std::string type, bool required = false) {
  metadata::SchemaField f;
  f.id = id;
  f.name = std::move(name);
  f.type = std::move(type);
  f.required = required;
  return f;
}

}  // namespace vedirivire::core::manifest::schema
