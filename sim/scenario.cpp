/*
 * Builds scenario documents from presets and answers typed questions about them. LoadPreset
 * follows a preset's "preset" key down to its root base, then merges each level over the one below
 * it with MergeInto; ResolveScenario merges the caller's document over the named preset and tags
 * the result with that preset's name. The other helpers serve readers of a resolved scenario:
 * typed lookups with fallbacks, EntryContent turning a file entry into bytes, and Crc32 and
 * ChecksumLine producing boot checksum lines. A returned Json owns its object, and a failure gives
 * an empty Json with a message in *err.
 */
#include "scenario.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>


#ifndef VOS_SIM_PRESET_DIR
#error "VOS_SIM_PRESET_DIR must name the preset directory"
#endif

namespace vos::sim {

std::string PresetDir() { return VOS_SIM_PRESET_DIR; }

void MergeInto(json_object *base, json_object *overlay)
{
	// json-c's foreach yields a JSON null as a NULL val, which is how an overlay deletes a key
	// from the base.
	json_object_object_foreach(overlay, key, val)
	{
		json_object *old = nullptr;
		bool had = json_object_object_get_ex(base, key, &old);
		if (val == nullptr) {
			json_object_object_del(base, key);
		} else if (had && json_object_is_type(old, json_type_object) &&
			   json_object_is_type(val, json_type_object)) {
			// Recursion happens only when both sides are objects; an object over a scalar, or a
			// scalar over an object, replaces the old value whole.
			MergeInto(old, val);
		} else {
			// A deep copy keeps the two documents independent.
			json_object *copy = nullptr;
			// json_object_object_add drops the base's previous value for the key; when the copy
			// fails the key keeps its old value.
			if (json_object_deep_copy(val, &copy, nullptr) == 0)
				json_object_object_add(base, key, copy);
		}
	}
}

static Json LoadPresetChain(const std::string &name, std::set<std::string> *seen, std::string *err)
{
	// Rejecting '/' and a leading '.' keeps the file inside PresetDir() and refuses names such as
	// "..".
	if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
		*err = "bad preset name '" + name + "'";
		return {};
	}
	// seen holds every name on the chain so far, so a cycle of bases of any length ends here
	// instead of recursing without end.
	if (!seen->insert(name).second) {
		*err = "preset '" + name + "' names itself as a base";
		return {};
	}
	std::string path = PresetDir() + "/" + name + ".json";
	Json doc(json_object_from_file(path.c_str()));
	if (!doc || !json_object_is_type(doc.get(), json_type_object)) {
		*err = "cannot read preset '" + name + "' (" + path + "): " + json_util_get_last_err();
		return {};
	}
	// A preset without a "preset" key ends the chain and is returned as read.
	std::string base = GetString(doc.get(), "preset");
	if (base.empty())
		return doc;
	// The base is loaded first and this preset's own keys, its "preset" key removed, are merged
	// over it: A {"preset":"B","x":1} over B {"x":0,"y":2} gives {"x":1,"y":2}.
	Json merged = LoadPresetChain(base, seen, err);
	if (!merged)
		return {};
	json_object_object_del(doc.get(), "preset");
	MergeInto(merged.get(), doc.get());
	return merged;
}

Json LoadPreset(const std::string &name, std::string *err)
{
	std::set<std::string> seen;
	return LoadPresetChain(name, &seen, err);
}

Json ResolveScenario(json_object *doc, std::string_view default_preset, std::string *err)
{
	// A complete document is deep-copied, so the result never shares objects with doc and no
	// preset is read.
	if (GetBool(doc, "complete", false)) {
		json_object *copy = nullptr;
		if (json_object_deep_copy(doc, &copy, nullptr) != 0) {
			*err = "cannot copy the scenario";
			return {};
		}
		return Json(copy);
	}
	// A numeric "preset" is taken as its text, since GetString accepts numbers.
	std::string name = GetString(doc, "preset", default_preset);
	Json merged = LoadPreset(name, err);
	if (!merged)
		return {};
	// doc's own "preset" key is merged in too and then removed, leaving only "preset_name" with
	// the name actually used.
	MergeInto(merged.get(), doc);
	json_object_object_del(merged.get(), "preset");
	json_object_object_add(merged.get(), "preset_name", json_object_new_string(name.c_str()));
	return merged;
}

std::string GetString(json_object *obj, const char *key, std::string_view fallback)
{
	json_object *v = nullptr;
	if (obj == nullptr || !json_object_object_get_ex(obj, key, &v) || v == nullptr)
		return std::string(fallback);
	if (json_object_is_type(v, json_type_string))
		return json_object_get_string(v);
	// Numbers give their JSON text, e.g. the integer 3 gives "3".
	if (json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double))
		return json_object_get_string(v);
	return std::string(fallback);
}

int64_t GetInt(json_object *obj, const char *key, int64_t fallback)
{
	json_object *v = nullptr;
	if (obj == nullptr || !json_object_object_get_ex(obj, key, &v) || v == nullptr)
		return fallback;
	// Only an integer counts; 2.5 or "2" gives the fallback.
	if (json_object_is_type(v, json_type_int))
		return json_object_get_int64(v);
	return fallback;
}

bool GetBool(json_object *obj, const char *key, bool fallback)
{
	json_object *v = nullptr;
	if (obj == nullptr || !json_object_object_get_ex(obj, key, &v) || v == nullptr)
		return fallback;
	if (json_object_is_type(v, json_type_boolean))
		return json_object_get_boolean(v);
	return fallback;
}

json_object *GetObject(json_object *obj, const char *key)
{
	json_object *v = nullptr;
	// A missing key, a JSON null or a value of any other type gives nullptr.
	if (obj == nullptr || !json_object_object_get_ex(obj, key, &v) ||
	    !json_object_is_type(v, json_type_object))
		return nullptr;
	return v;
}

json_object *GetArray(json_object *obj, const char *key)
{
	json_object *v = nullptr;
	if (obj == nullptr || !json_object_object_get_ex(obj, key, &v) ||
	    !json_object_is_type(v, json_type_array))
		return nullptr;
	return v;
}

bool ReadFile(const std::string &path, std::string *out)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	// A failed read makes the stream buffer throw (libstdc++ does, whatever
	// the stream's exception mask); it is a failure to read, not a crash.
	// errno still holds the read's error.
	try {
		out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	} catch (const std::ios_base::failure &) {
		return false;
	}
	// bad() after the read tells a read error apart from reaching the end of the file.
	return !in.bad();
}

std::string PseudoRandomBytes(size_t count, uint32_t seed)
{
	// xorshift32; a zero state would stay zero.
	uint32_t x = seed ? seed : 0x9E3779B9u;
	std::string out(count, '\0');
	// Each byte is the low 8 bits of the state after one step, so the same seed always gives the
	// same bytes and a longer run begins with a shorter run's bytes.
	for (size_t i = 0; i < count; ++i) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		out[i] = static_cast<char>(x & 0xFF);
	}
	return out;
}

bool EntryContent(json_object *entry, std::string *out, std::string *err)
{
	if (json_object_is_type(entry, json_type_string)) {
		out->assign(json_object_get_string(entry), json_object_get_string_len(entry));
		return true;
	}
	if (!json_object_is_type(entry, json_type_object)) {
		*err = "a file entry must be a string or an object";
		return false;
	}
	json_object *v = nullptr;
	// "text" is checked first, then "bytes", then "host"; the first one present decides.
	if (json_object_object_get_ex(entry, "text", &v)) {
		out->assign(json_object_get_string(v), json_object_get_string_len(v));
		return true;
	}
	int64_t count = GetInt(entry, "bytes", -1);
	// A negative or non-integer "bytes" counts as absent; the seed defaults to 1 and only its low
	// 32 bits are used.
	if (count >= 0) {
		*out = PseudoRandomBytes(static_cast<size_t>(count),
					 static_cast<uint32_t>(GetInt(entry, "seed", 1)));
		return true;
	}
	std::string host = GetString(entry, "host");
	if (!host.empty()) {
		if (!ReadFile(host, out)) {
			*err = "cannot read host file " + host + ": " + strerror(errno);
			return false;
		}
		return true;
	}
	// An object with none of the three, such as one carrying only "mode" or "symlink", stands for
	// empty content.
	out->clear();
	return true;
}

uint32_t Crc32(std::string_view data)
{
	uLong crc = crc32(0L, Z_NULL, 0);
	size_t off = 0;
	while (off < data.size()) {
		// zlib's crc32 takes a uInt length, so the buffer is fed in pieces of at most 1 GiB;
		// chaining the running value gives the same CRC as one call over the whole buffer.
		uInt chunk = static_cast<uInt>(std::min<size_t>(data.size() - off, 1u << 30));
		crc = crc32(crc, reinterpret_cast<const Bytef *>(data.data() + off), chunk);
		off += chunk;
	}
	return static_cast<uint32_t>(crc);
}

std::string ChecksumLine(const std::string &name, std::string_view content, uint64_t *sum_size,
			 uint64_t *sum_field4, uint64_t *sum_sample)
{
	uint64_t size = content.size();
	uint64_t field4 = 0;
	uint64_t sample = 2767; // fixed sample of an empty file
	// Example: content "AB" gives size 2, field4 2 and sample 65 + 66 = 131, so the line reads
	// "<crc> 2 name 2 131"; an empty file gives field4 0 and the fixed sample.
	if (size > 0) {
		// Offset 0 never needs moving back for files of 4 bytes or more,
		// and smaller files are sampled from offset 0 anyway.
		field4 = size;
		sample = 0;
		for (size_t i = 0; i < 4 && i < size; ++i)
			sample += static_cast<unsigned char>(content[i]);
	}
	*sum_size += size;
	*sum_field4 += field4;
	*sum_sample += sample;
	// The three sums keep growing over every line a caller writes with the same counters.
	return std::to_string(Crc32(content)) + " " + std::to_string(size) + " " + name + " " +
	       std::to_string(field4) + " " + std::to_string(sample) + "\n";
}

} // namespace vos::sim
