// The command line of the update program: parsing into the process-wide
// settings and the per-run choices, before any mode runs.
#pragma once

#include "recovery_check.h"
#include "updater_hook.h"
#include "updater_sequence.h"

// What main does once the command line is read.
enum class UpdtAction {
	Run,           // pick the mode from the choices below
	Usage,         // -h: print the notice and the usage, end with 0
	FactoryUpdate, // -f: gszUpdateDir holds the directory, run at once
	BiosUpdate,    // -b: likewise
	DirMissing,    // -f or -b without a third command-line word
	BadOption,     // unknown option or missing argument; cBadOption holds it
	BadHookPhase,  // -k with a value other than "pre" and "post"
};

struct UpdtCommandLine {
	UpdtAction action = UpdtAction::Run;
	char cBadOption = '\0';
	UPDT_RUN_CHOICES choices = {};
	bool bPreCheck = false;
	bool bDiskCheck = false;
	bool bRecoveryCheck = false;
	bool bHook = false;
	int nHookPhase = UPDT_HOOK_PHASE_POST;
	char szRecoveryRoot[UPDT_RECOVERY_ROOT_SIZE] = {};
};

// The option string of the update program.
constexpr const char kUpdtOptions[] = "hgxspv:ir:d:a:f:b:k:l:";

// Resets the settings the command line fills to their defaults, then parses
// argv in order: a later option overrides an earlier one writing the same
// setting; -h, -f, -b and every error end the parse at once. Reads
// gbSupportEmmcBoot (for -g). getopt's own diagnostics go to standard error.
UpdtCommandLine UPDTParseCommandLine(int argc, char **argv);
