// Service configuration JSON on any input: the schema check of a default
// definition never fails open on what it rejects, and merging an override
// layer into a definition gives exactly the layer's keys over the rest. Each
// input also builds a definition (which optional keys it carries, their
// values, and whether one required part is left out or of the wrong type, all
// from the input) that the check must accept exactly when it is well formed:
// a check that refused everything would fail.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "servicecfg.h"
#include "servicecfg_internal.h"

namespace {

void Check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "servicecfg: %s\n", what);
		abort();
	}
}

// A scratch directory of its own, removed at exit. Plain buffers: they
// outlive the exit handler.
char gszDir[64];
char gszPath[96];

const char *Path()
{
	if (!gszPath[0]) {
		snprintf(gszDir, sizeof(gszDir), "/tmp/fuzz_servicecfg.XXXXXX");
		Check(mkdtemp(gszDir) != nullptr, "scratch directory");
		snprintf(gszPath, sizeof(gszPath), "%s/svc.cfg", gszDir);
		atexit([] {
			unlink(gszPath);
			rmdir(gszDir);
		});
	}
	return gszPath;
}

// Same value: json_object_equal, or the same text, because a NaN (which
// json-c reads) never equals itself.
bool Same(json_object *a, json_object *b)
{
	if (json_object_equal(a, b))
		return true;
	return a && b && strcmp(json_object_to_json_string_ext(a, JSON_C_TO_STRING_PLAIN),
				json_object_to_json_string_ext(b, JSON_C_TO_STRING_PLAIN)) == 0;
}

json_object *Parse(std::string_view text)
{
	json_tokener *tok = json_tokener_new();
	json_object *obj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
	if (json_tokener_get_error(tok) != json_tokener_success) {
		json_object_put(obj);
		obj = nullptr;
	}
	json_tokener_free(tok);
	return obj;
}

// What the schema requires at the very least.
bool HasRequired(json_object *obj)
{
	json_object *v = nullptr, *map = nullptr, *up = nullptr;
	return json_object_object_get_ex(obj, "auto_start", &v) && json_object_is_type(v, json_type_string) &&
	       json_object_object_get_ex(obj, "init_job_map", &map) && json_object_is_type(map, json_type_object) &&
	       json_object_object_get_ex(map, "upstart", &up) && json_object_is_type(up, json_type_array) &&
	       json_object_array_length(up) > 0;
}

// Optional keys of a definition and the type each must have.
struct Optional {
	const char *key;
	const char *parent;
	bool array;
};

constexpr Optional kOptional[] = {
	{"service_name", nullptr, false},     {"user_controllable", nullptr, false}, {"volume", "required_resource", true},
	{"share", "required_resource", true}, {"custom", "required_resource", true}, {"sysv", "init_job_map", true},
	{"required_tavoservice", nullptr, true}, {"conflict_tavoservice", nullptr, true},
	{"firewall_section_map", nullptr, true}, {"start_hook", nullptr, false},     {"display_name", nullptr, false},
	{"request_service", nullptr, true},   {"set_start_on_bootup", nullptr, false},
};

void CheckGenerated(const uint8_t *data, size_t size)
{
	auto byte = [&](size_t i) -> unsigned { return i < size ? data[i] : 0; };
	json_object *root = json_object_new_object();
	json_object *map = json_object_new_object();
	json_object *upstart = json_object_new_array();
	json_object_array_add(upstart, json_object_new_string(("job" + std::to_string(byte(0))).c_str()));
	json_object_object_add(map, "upstart", upstart);
	json_object_object_add(root, "auto_start", json_object_new_string(byte(1) & 1 ? "yes" : "no"));
	json_object_object_add(root, "init_job_map", map);
	for (size_t i = 0; i < sizeof(kOptional) / sizeof(kOptional[0]); i++) {
		const Optional &o = kOptional[i];
		if (!(byte(2 + i / 8) >> (i % 8) & 1))
			continue;
		json_object *scope = root;
		if (o.parent && !json_object_object_get_ex(root, o.parent, &scope)) {
			scope = json_object_new_object();
			json_object_object_add(root, o.parent, scope);
		}
		json_object *value = json_object_new_string(("v" + std::to_string(i)).c_str());
		if (o.array) {
			json_object *array = json_object_new_array();
			json_object_array_add(array, value);
			value = array;
		}
		json_object_object_add(scope, o.key, value);
	}
	// One fault, or none: a required part left out, of another type, or
	// an empty array where a value is needed.
	const unsigned fault = byte(4) % 8;
	if (fault == 1)
		json_object_object_del(root, "auto_start");
	else if (fault == 2)
		json_object_object_del(map, "upstart");
	else if (fault == 3)
		json_object_object_add(root, "auto_start", json_object_new_int(1));
	else if (fault == 4)
		json_object_object_add(map, "upstart", json_object_new_array());
	else if (fault == 5)
		json_object_object_add(root, "init_job_map", json_object_new_string("upstart"));
	const bool wellFormed = fault == 0 || fault > 5;
	Check(json_object_to_file(Path(), root) == 0, "scratch file");
	json_object_put(root);
	const int valid = servicecfg_validate(Path());
	Check(valid == (wellFormed ? 0 : -1), wellFormed ? "well-formed definition refused" : "faulty definition accepted");
}

} // namespace

// Input: a default definition, a NUL byte, an override layer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view input(reinterpret_cast<const char *>(data), size);
	const size_t nul = input.find('\0');
	std::string_view defText = input.substr(0, nul);
	std::string_view layerText = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

	FILE *fp = fopen(Path(), "w");
	Check(fp != nullptr, "scratch file");
	fwrite(defText.data(), 1, defText.size(), fp);
	fclose(fp);
	const int valid = servicecfg_validate(Path());
	Check(valid == 0 || valid == -1, "validate result");
	json_object *base = json_object_from_file(Path());
	if (valid == 0)
		Check(base && HasRequired(base), "definition without its required keys accepted");
	else
		Check(KLIBCErrGet() == SERVICECFG_ERR_FORMAT, "rejection code");

	json_object *layer = Parse(layerText);
	if (json_object_is_type(base, json_type_object) && json_object_is_type(layer, json_type_object)) {
		// Keep a copy of the base to compare the untouched keys with.
		json_object *copy = nullptr;
		Check(json_object_deep_copy(base, &copy, nullptr) == 0, "copy");
		ServicecfgMerge(base, layer);
		json_object_object_foreach(layer, k, v)
		{
			json_object *got = nullptr;
			Check(json_object_object_get_ex(base, k, &got) && got == v, "layer key not in place");
		}
		json_object_object_foreach(copy, k2, v2)
		{
			if (json_object_object_get_ex(layer, k2, nullptr))
				continue;
			json_object *got = nullptr;
			Check(json_object_object_get_ex(base, k2, &got) && Same(got, v2),
			      "base key changed by a layer without it");
		}
		Check(json_object_object_length(base) <=
			      json_object_object_length(copy) + json_object_object_length(layer),
		      "merge grew keys from nowhere");

		SZ_LIST *list = KLIBCSzListAlloc(512);
		json_object_object_foreach(base, k3, v3)
		{
			(void)v3;
			const int before_count = list->count;
			const int n = servicecfg_list_get_from_array(base, k3, &list);
			Check(n == 0 || n == list->count, "list count");
			Check(list->count >= before_count, "list shrank");
		}
		for (int i = 0; i < list->count; ++i)
			Check(KLIBCSzListFind(list, KLIBCSzListGet(list, i)) == i, "duplicate list item");
		KLIBCSzListFree(list);
		json_object_put(copy);
	}
	json_object_put(layer);
	json_object_put(base);

	CheckGenerated(data, size);
	return 0;
}
