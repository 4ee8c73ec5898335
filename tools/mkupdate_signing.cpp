// mkupdate's signing options: key pairs and the signed manifest.
#include "mkupdate_signing.h"

#include <string.h>

#include <string_view>

#include "update_sign.h"

namespace vos {

namespace {

// Exit statuses, the builder's.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;

} // namespace

// Kept arguments are copied down in place to index nOut, so argv[0] and the order of the rest
// survive. For example, "mkupdate -o out --sign k.key x" (argc 6) keeps -o, out and x, leaving
// argc 4.
int SigningOptionsTake(int *pArgc, char **argv, SigningRequest *pRequest)
{
	// Each option name is paired with the request field it fills, so one loop handles both
	// options.
	struct Option {
		std::string_view name;
		std::string *value;
	} const options[] = {{"--keygen", &pRequest->keygenPrefix}, {"--sign", &pRequest->secretKey}};
	int nOut = 1;
	for (int i = 1; i < *pArgc; ++i) {
		std::string_view arg = argv[i];
		if (arg == "--") {
			// The rest belongs to the builder's parser.
			while (i < *pArgc)
				argv[nOut++] = argv[i++];
			break;
		}
		const Option *pMatch = nullptr;
		std::string_view value;
		bool bInline = false;
		// Both "--sign KEY" and "--sign=KEY" match. The '=' test after the name keeps
		// "--signature" from matching "--sign".
		for (const Option &o : options) {
			if (arg == o.name) {
				pMatch = &o;
			} else if (arg.size() > o.name.size() && arg.substr(0, o.name.size()) == o.name &&
			           arg[o.name.size()] == '=') {
				pMatch = &o;
				value = arg.substr(o.name.size() + 1);
				bInline = true;
			}
		}
		if (!pMatch) {
			argv[nOut++] = argv[i];
			continue;
		}
		if (!bInline) {
			if (i + 1 >= *pArgc) {
				// The name is a string_view, so it is copied into a std::string to get a
				// terminated %s argument.
				fprintf(stderr, "mkupdate: %s needs a value\n", std::string(pMatch->name).c_str());
				return kExitUsage;
			}
			value = argv[++i];
		}
		// The field is empty only before its first assignment. So an option given twice is
		// refused, and so is an empty value such as "--sign=" or a separate "" argument.
		if (value.empty() || !pMatch->value->empty()) {
			fprintf(stderr, "mkupdate: %s takes one non-empty value\n", std::string(pMatch->name).c_str());
			return kExitUsage;
		}
		*pMatch->value = value;
	}
	// nOut never exceeds the old argc, so this slot exists and the compacted argv ends in a null
	// like the original.
	argv[nOut] = nullptr;
	*pArgc = nOut;
	return kExitOk;
}

bool SigningStandalone(const SigningRequest &request, int argc, char **argv, int *pnExit)
{
	// After SigningOptionsTake, argc 1 means only the program name is left, so --keygen came with
	// nothing else.
	if (!request.keygenPrefix.empty()) {
		if (argc != 1 || !request.secretKey.empty()) {
			fprintf(stderr, "mkupdate: --keygen takes no other option or argument\n");
			*pnExit = kExitUsage;
			return true;
		}
		std::string keyId, err;
		*pnExit = KeyGenerate(request.keygenPrefix, &keyId, &err);
		if (*pnExit != kExitOk)
			fprintf(stderr, "mkupdate: %s\n", err.c_str());
		else
			printf("mkupdate: wrote %s.key (secret: keep it off the appliances) and %s.pub, key %s\n",
			       request.keygenPrefix.c_str(), request.keygenPrefix.c_str(), keyId.c_str());
		return true;
	}
	// "--sign KEY DIR": one argument that is not an option.
	if (request.secretKey.empty() || argc != 2 || argv[1][0] == '-')
		return false;
	*pnExit = SigningAfterBuild(request, argv[1]);
	return true;
}

// Without --sign this returns 0 and does nothing, so the builder can call it after every build.
int SigningAfterBuild(const SigningRequest &request, const std::string &outDir)
{
	if (request.secretKey.empty())
		return kExitOk;
	std::string err;
	// SignUpdate's status (2 or 3 on failure) becomes the exit status unchanged, and its message
	// goes to stderr.
	int nRet = SignUpdate(outDir, request.secretKey, &err);
	if (nRet != kExitOk)
		fprintf(stderr, "mkupdate: %s\n", err.c_str());
	return nRet;
}

void SigningUsage(FILE *fp)
{
	fputs("\n"
	      "Signing (see docs/update-package.md):\n"
	      "      --keygen PREFIX      writes a new key pair PREFIX.key (0600) and PREFIX.pub;\n"
	      "                           neither may exist\n"
	      "      --sign KEY           signs the built directory with the secret key KEY: adds\n"
	      "                           signature/MANIFEST and signature/MANIFEST.sig\n"
	      "  mkupdate --sign KEY DIR  signs (again) an update directory completed after its build\n",
	      fp);
}

} // namespace vos
