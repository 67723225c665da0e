// The fitter's step, shared by the step from working quantities computed
// in R and the step that computes them itself for the families it knows.
#ifndef BROLVANE_BR_STEP_H
#define BROLVANE_BR_STEP_H

#define R_NO_REMAP
#include <Rinternals.h>

// The dimensions of the model matrix X, checked (an R error otherwise).
void brStepDims(SEXP X, int *n, int *p);

// The rank tolerance and the choice of factorisation, checked.
double brStepTol(SEXP tol, SEXP qr, bool *useQR);

// The step of brStep from raw arrays of length n: sw, the working response
// t, the adjustment ah, and vm and dw or NULL. Returns the list brStep
// returns, or R_NilValue where the weighted X is rank deficient at tol.
SEXP brStepCore(SEXP X, int n, int p, const double *w, const double *tt, const double *a,
                const double *m, const double *d, double tol, bool useQR);

#endif
