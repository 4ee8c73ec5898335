// Scenarios of the simulated appliance: a JSON document that says what the
// appliance looks like (platform keys, installed version, kernel files, boot
// devices, system partition, volumes, extra files, stand-in tool answers).
//
// A scenario names a preset ("preset": "<name>", a file in the preset
// directory) and overrides parts of it. Merging is recursive for objects;
// any other value replaces what the base had, and null deletes the key.
// Presets may themselves name a base preset.
//
// All functions here are single-threaded helpers used by the launcher, the
// stand-in tools and the test API; none of them throws.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vos::sim {

// Owns one reference of a json object.
class Json {
public:
	Json() = default;
	explicit Json(json_object *o) : o_(o) {}
	Json(const Json &) = delete;
	Json &operator=(const Json &) = delete;
	Json(Json &&other) noexcept : o_(other.release()) {}
	Json &operator=(Json &&other) noexcept
	{
		if (this != &other) {
			json_object_put(o_);
			o_ = other.release();
		}
		return *this;
	}
	~Json() { json_object_put(o_); }
	json_object *get() const { return o_; }
	json_object *release()
	{
		json_object *o = o_;
		o_ = nullptr;
		return o;
	}
	explicit operator bool() const { return o_ != nullptr; }

private:
	json_object *o_ = nullptr;
};

// Directory of the built-in presets (compiled in).
std::string PresetDir();

// Merges overlay into base (both objects): objects recursively, other values
// replace, null removes. base keeps its own references; overlay is only read.
void MergeInto(json_object *base, json_object *overlay);

// Loads the preset named `name` with all its bases merged. Empty Json and a
// message in *err on failure (unknown preset, unreadable or invalid file,
// a cycle of bases).
Json LoadPreset(const std::string &name, std::string *err);

// Resolves a scenario document: the preset it names (or default_preset when
// it names none) with the document merged over it. The result carries the
// preset's name under "preset_name". A document with "complete": true is
// already resolved and is taken as it stands.
Json ResolveScenario(json_object *doc, std::string_view default_preset, std::string *err);

// Small typed accessors; a missing key or a value of another type gives the
// fallback.
std::string GetString(json_object *obj, const char *key, std::string_view fallback = {});
int64_t GetInt(json_object *obj, const char *key, int64_t fallback);
bool GetBool(json_object *obj, const char *key, bool fallback);
json_object *GetObject(json_object *obj, const char *key);
json_object *GetArray(json_object *obj, const char *key);

// Reads a whole file; false on failure.
bool ReadFile(const std::string &path, std::string *out);

// The bytes a file entry stands for. An entry is either a string (the text
// itself) or an object with one of "text", "bytes" (a count of pseudo-random
// bytes, with optional "seed") or "host" (a path on the host, read when the
// entry is materialised). "mode" (octal text) and "symlink" are read by the
// writers, not here. False with *err when the entry is malformed or a host
// file cannot be read.
bool EntryContent(json_object *entry, std::string *out, std::string *err);

// Deterministic pseudo-random bytes.
std::string PseudoRandomBytes(size_t count, uint32_t seed);

// CRC of the whole buffer as zlib's crc32 computes it.
uint32_t Crc32(std::string_view data);

// One entry line of a boot checksum file for a regular file with the given
// name and content, sampled at offset 0: "CRC SIZE NAME FIELD4 SAMPLE\n".
// Adds the line's size, field-4 value and sample to the three sums.
std::string ChecksumLine(const std::string &name, std::string_view content, uint64_t *sum_size,
			 uint64_t *sum_field4, uint64_t *sum_sample);

} // namespace vos::sim
