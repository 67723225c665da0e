// Registration of the routines the package's R code calls.
#include "brolvane.h"
#include "deferred_qr.h"
#include <R_ext/Rdynload.h>

static const R_CMethodDef cMethods[] = {
    {"initQRdecomp", (DL_FUNC) &initQRdecomp, 2, NULL},
    {"finalQRdecomp", (DL_FUNC) &finalQRdecomp, 0, NULL},
    {NULL, NULL, 0, NULL}
};

static const R_CallMethodDef callMethods[] = {
    {"dupRowNumMat", (DL_FUNC) &dupRowNumMat, 2},
    {"getGlmBias", (DL_FUNC) &getGlmBias, 4},
    {NULL, NULL, 0}
};

// Symbol lookup stays enabled: getBias and the two raw row scans are
// reached through .C by their names.
extern "C" BROLVANE_SELF void R_init_Brolvane(DllInfo *dll)
{
    R_registerRoutines(dll, cMethods, callMethods, NULL, NULL);
    registerDeferredQR(dll);
}
