/*
 * Hands the command line to RunSystemMgmt and exits with its result.
 */
#include "app/app.h"

int main(int argc, char** argv) {
    return RunSystemMgmt(argc, argv);
}
