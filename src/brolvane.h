// Entry points that R reaches, through the registration tables or by name.
#ifndef BROLVANE_H
#define BROLVANE_H

#define R_NO_REMAP
#include <Rinternals.h>

// Every routine and piece of state keeps its exported name, but the
// library's own references to them bind inside the library: a library loaded
// before it with global symbols of the same names (rank, iOne, ...) cannot
// take their place. Everything else is hidden (Makevars). Without ELF the
// names are simply exported, as before.
#if defined(__GNUC__) && defined(__ELF__)
#define BROLVANE_SELF __attribute__((visibility("protected")))
#elif defined(__GNUC__)
#define BROLVANE_SELF __attribute__((visibility("default")))
#else
#define BROLVANE_SELF
#endif

// A lambda of a row loop that the compiler would call instead (GCC and
// clang); elsewhere nothing.
#if defined(__GNUC__)
#define BROLVANE_INLINE __attribute__((always_inline))
#else
#define BROLVANE_INLINE
#endif

#ifdef __cplusplus
extern "C" {
#endif

// .C: the QR workspace
BROLVANE_SELF void initQRdecomp(int *n, int *p);
BROLVANE_SELF void finalQRdecomp(void);

// by name through .C, and the .Call wrapper
BROLVANE_SELF void getBias(int *n, int *p, double *X, double *d, double *b);
BROLVANE_SELF SEXP getGlmBias(SEXP X, SEXP d, SEXP n, SEXP p);

// by name through .C, and the .Call wrapper
BROLVANE_SELF void duplicatedRowsNumericMatrix(double *x, int *nrow, int *ncol, int *out);
BROLVANE_SELF void duplicatedRowsNumericMatrixFromLast(double *x, int *nrow, int *ncol, int *out);
BROLVANE_SELF SEXP dupRowNumMat(SEXP x, SEXP fromLast);

// by name, resolved once when the package loads
BROLVANE_SELF SEXP glmBiasChecked(SEXP X, SEXP d, SEXP tol);
BROLVANE_SELF SEXP brStep(SEXP X, SEXP sw, SEXP t, SEXP ah, SEXP vm, SEXP tol, SEXP dw, SEXP qr);
BROLVANE_SELF SEXP brFamilyStep(SEXP X, SEXP y, SEXP weights, SEXP eta, SEXP offset, SEXP codes,
                                SEXP type, SEXP a, SEXP phi, SEXP full, SEXP newton, SEXP tol,
                                SEXP qr, SEXP scratch);
BROLVANE_SELF SEXP brFamilyScratch(SEXP n);
BROLVANE_SELF SEXP brFamilyWeights(SEXP eta, SEXP weights, SEXP codes);
BROLVANE_SELF SEXP brFamilyStart(SEXP y, SEXP weights, SEXP codes, SEXP means);
BROLVANE_SELF SEXP brLoop(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP codes, SEXP type, SEXP a,
                          SEXP beta, SEXP eta, SEXP iter, SEXP control, SEXP tol, SEXP newton,
                          SEXP fixed, SEXP penalty, SEXP scratch, SEXP disp);
BROLVANE_SELF SEXP brFamilyEta(SEXP X, SEXP beta, SEXP offset, SEXP y, SEXP weights, SEXP codes,
                               SEXP disp);
BROLVANE_SELF SEXP brJointPoint(SEXP jd, SEXP beta, SEXP slope);
BROLVANE_SELF SEXP brJointEnd(SEXP jd, SEXP j, SEXP s, SEXP q, SEXP profile, SEXP lstar0,
                              SEXP b0, SEXP start, SEXP se0, SEXP acc, SEXP peak);
BROLVANE_SELF SEXP brJointPeak(SEXP jd, SEXP j, SEXP at, SEXP proof, SEXP bend);
BROLVANE_SELF SEXP brJointEnds(SEXP jd, SEXP C, SEXP dw, SEXP idx, SEXP q, SEXP profile,
                               SEXP lstar0, SEXP beta0, SEXP stretch);
BROLVANE_SELF SEXP glmRows(SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP codes, SEXP full);
BROLVANE_SELF SEXP brDeferred(SEXP x);
BROLVANE_SELF SEXP glmPatternRows(SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP codes, SEXP full,
                                  SEXP g);
BROLVANE_SELF SEXP rowScan(SEXP x, SEXP fromLast, SEXP mode, SEXP extra);
BROLVANE_SELF SEXP rowTable(SEXP x, SEXP n, SEXP fromLast, SEXP mode, SEXP strategy);
BROLVANE_SELF SEXP patternTotals(SEXP g, SEXP G, SEXP w, SEXP y, SEXP o, SEXP codes);
BROLVANE_SELF SEXP groupedQR(SEXP Xg, SEXP g, SEXP c, SEXP z);

#ifdef __cplusplus
}
#endif

#endif
