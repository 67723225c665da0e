// The QR of rows that are multiples of a few pattern rows (grouped_qr.cpp).
#ifndef BROLVANE_GROUPED_QR_H
#define BROLVANE_GROUPED_QR_H

#define R_NO_REMAP
#include <Rinternals.h>

// x: the G x p pattern rows; gi: the pattern (1..G) of each of the m rows;
// ci, zi: each row's factor and the vector to rotate; S0, Zc0: NULL, or the
// sums of c^2 and c z of each pattern over the rows beyond the first p.
// Writes the m x p QR in LINPACK's storage to q, qraux and Q'z to e, and
// returns false (q and e then undefined) where it is not finite. ci may be
// the first column of q and zi may be e.
bool groupedQRCore(const double *x, int G, int p, const int *gi, R_xlen_t m, const double *ci,
                   const double *zi, const double *S0, const double *Zc0, double *q, double *qraux,
                   double *e);

// The dimensions of a double matrix of pattern rows, checked against its length.
void groupedDims(SEXP Xg, int *G, int *p);

#endif
