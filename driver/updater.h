// The update program's entry: start steps, command line, mode selection.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the update program with its command line; the result becomes the
 * process exit status (its low 8 bits). */
int UPDTMain(int argc, char **argv);

#ifdef __cplusplus
}
#endif
