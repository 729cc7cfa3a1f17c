#pragma once

// Object stores built from the location of a warehouse or table: a local path, or a
// URI with the scheme file, memory, s3, s3a, az, abfs, gs, gcs, http or https. The
// store is rooted at the location. A local directory is created when missing;
// "memory://<name>" is the process's in-memory store of that name (one per name).
//
// Locations that reach the network pass a guard against request forgery first: a
// host that is the machine itself or lies in a private, link-local or unique-local
// range (IPv4, IPv6 and IPv4-mapped IPv6) is refused, and web host names are
// resolved so that a name cannot point there either. ROZU_SSRF_GUARD selects the
// guard: unset (or any other value) checks the location; "1", "true" or "yes" also
// checks the store endpoints set in the environment; "0", "false", "no" or "off"
// turns the guard off (for local development against emulators on this machine).

#include <memory>
#include <string>

namespace object_store {

class ObjectStore;

std::shared_ptr<ObjectStore> from_location(const std::string& location);

// Nothing when `uri` may be reached; otherwise throws the refusal.
void ssrf_guard(const std::string& uri);
// ssrf_guard as ROZU_SSRF_GUARD sets it for external locations: off, or on for
// every URI that is neither a file nor a memory location.
void guard_external_location(const std::string& uri);

}  // namespace object_store
