// mkupdate's signing options, kept apart from the builder's own:
//
//   mkupdate --keygen PREFIX                 writes PREFIX.key and PREFIX.pub
//   mkupdate [build options] --sign KEY      builds, then signs the result
//   mkupdate --sign KEY DIR                  signs an update directory that
//                                            was completed after its build
//
// main takes these options out of argv before it parses the rest.
#pragma once

#include <stdio.h>

#include <string>

namespace vos {

struct SigningRequest {
	std::string keygenPrefix; // --keygen
	std::string secretKey;    // --sign
};

// Removes --keygen and --sign (with their values) from argv and compacts it.
// 0, or the usage exit status (1) after a message on stderr.
[[nodiscard]] int SigningOptionsTake(int *pArgc, char **argv, SigningRequest *pRequest);

// Runs the request when it is a job of its own (--keygen, or --sign with one
// directory and nothing else): true with *pnExit set. False when the build
// runs first.
[[nodiscard]] bool SigningStandalone(const SigningRequest &request, int argc, char **argv, int *pnExit);

// Signs the directory just built when --sign was given. The exit status.
[[nodiscard]] int SigningAfterBuild(const SigningRequest &request, const std::string &outDir);

// The options' lines for --help.
void SigningUsage(FILE *fp);

} // namespace vos
