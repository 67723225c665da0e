// Entry points that R reaches, through the registration tables or by name.
#ifndef BROLVANE_H
#define BROLVANE_H

#define R_NO_REMAP
#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

// .C: the QR workspace
void initQRdecomp(int *n, int *p);
void finalQRdecomp(void);

// by name through .C, and the .Call wrapper
void getBias(int *n, int *p, double *X, double *d, double *b);
SEXP getGlmBias(SEXP X, SEXP d, SEXP n, SEXP p);

// by name through .C, and the .Call wrapper
void duplicatedRowsNumericMatrix(double *x, int *nrow, int *ncol, int *out);
void duplicatedRowsNumericMatrixFromLast(double *x, int *nrow, int *ncol, int *out);
SEXP dupRowNumMat(SEXP x, SEXP fromLast);

// by name, resolved once when the package loads
SEXP glmBiasChecked(SEXP X, SEXP d, SEXP tol);
SEXP brStep(SEXP X, SEXP sw, SEXP t, SEXP ah, SEXP vm, SEXP tol);
SEXP rowScan(SEXP x, SEXP fromLast, SEXP mode);

#ifdef __cplusplus
}
#endif

#endif
