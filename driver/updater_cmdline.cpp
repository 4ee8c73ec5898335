// Parsing of the update program's command line.
#include "updater_cmdline.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "updater_settings.h"

namespace {

// Copies szSrc into a settings buffer, cut to the buffer's size less one.
template <size_t N>
void SetText(char (&szDst)[N], const char *szSrc)
{
	snprintf(szDst, N, "%s", szSrc);
}

// -f and -b take their directory from the third command-line word: the
// option's argument in the form the upgrade service uses ("-f dir").
UpdtAction TakeDirectory(int argc, char **argv, UpdtAction action)
{
	gszUpdateDir[0] = '\0';
	if (argc < 3 || !argv[2])
		return UpdtAction::DirMissing;
	SetText(gszUpdateDir, argv[2]);
	return action;
}

} // namespace

UpdtCommandLine UPDTParseCommandLine(int argc, char **argv)
{
	UpdtCommandLine cmd;
	cmd.choices.szProgramPath = argc > 0 ? argv[0] : "";
	SetText(gszLanguage, "enu");
	SetText(gszTargetVolume, UPDT_DEFAULT_TARGET_VOLUME);
	gbGroupUpdate = FALSE;

	// 0 restarts the platform getopt completely, so a second parse in one
	// process starts fresh.
	optind = 0;
	opterr = 1;
	int c;
	while ((c = getopt(argc, argv, kUpdtOptions)) != -1) {
		switch (c) {
		case 'h':
			cmd.action = UpdtAction::Usage;
			return cmd;
		case 'g':
			gbGroupUpdate = TRUE;
			// A group update on an eMMC platform stages in /tmp; a
			// later -v still chooses the volume.
			if (gbSupportEmmcBoot)
				SetText(gszTargetVolume, "/tmp");
			break;
		case 'v':
			SetText(gszTargetVolume, optarg);
			break;
		case 'x':
			cmd.choices.bDecompress = TRUE;
			break;
		case 's':
			cmd.choices.bSilentReady = TRUE;
			break;
		case 'p':
			cmd.bPreCheck = true;
			SetText(gszProgramPath, cmd.choices.szProgramPath);
			break;
		case 'i':
			cmd.choices.bForceMigrationBackup = TRUE;
			break;
		case 'r':
			cmd.choices.bSmallUpdate = TRUE;
			SetText(gszTargetVolume, optarg);
			break;
		case 'd':
			cmd.bDiskCheck = true;
			SetText(gszTargetVolume, optarg);
			break;
		case 'a':
			cmd.bRecoveryCheck = true;
			SetText(cmd.szRecoveryRoot, optarg);
			break;
		case 'f':
			cmd.action = TakeDirectory(argc, argv, UpdtAction::FactoryUpdate);
			return cmd;
		case 'b':
			cmd.action = TakeDirectory(argc, argv, UpdtAction::BiosUpdate);
			return cmd;
		case 'k':
			if (strcmp(optarg, "pre") == 0) {
				cmd.nHookPhase = UPDT_HOOK_PHASE_PRE;
			} else if (strcmp(optarg, "post") == 0) {
				cmd.nHookPhase = UPDT_HOOK_PHASE_POST;
			} else {
				cmd.action = UpdtAction::BadHookPhase;
				return cmd;
			}
			cmd.bHook = true;
			break;
		case 'l':
			if (optarg[0] != '\0')
				SetText(gszLanguage, optarg);
			break;
		default:
			cmd.action = UpdtAction::BadOption;
			cmd.cBadOption = static_cast<char>(optopt);
			return cmd;
		}
	}
	return cmd;
}
