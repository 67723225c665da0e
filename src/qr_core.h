// The one QR computation behind the bias, the checked bias and the fitter's
// step: factorise X in place, form Q, take the leverages h_i = ||Q[i, ]||^2,
// and solve the least squares of a right-hand side built from them.
#ifndef BROLVANE_QR_CORE_H
#define BROLVANE_QR_CORE_H

#define USE_FC_LEN_T
#include "brolvane.h"
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

extern "C" {
BROLVANE_SELF extern const double dZero, dOne;
BROLVANE_SELF extern const int iOne;
BROLVANE_SELF extern const char T[], N[], U[];
}

// Where one computation on an n x p matrix keeps its pieces: the module's
// workspace, or blocks that live for one .Call.
struct tQRScratch {
    double *Q;     // n * p: the factored copy, then the explicit Q
    double *v;     // n: the right-hand side; its first p entries reorder b
    double *work;  // lwork
    double *tau;   // p
    int *jpvt;     // p: 0 lets a column be pivoted, nonzero keeps it in place
    int *lwork;
    int *rank;     // reflectors forming Q: p
    int *np;       // n * p
    int *info;
};

// Blocks for one computation, from R_alloc (released when the .Call
// returns, also on an error), with the workspace LAPACK asks for; without
// withQ, no n x p block (Q NULL), for a solve that needs no leverages.
tQRScratch transientScratch(int n, int p, int *lwork, int *rank, int *np, int *info,
                            bool withQ = true);

// The module's workspace, set up for n x p unless it already is; false when
// p is beyond what its fixed lwork allows.
bool workspaceFor(int n, int p, tQRScratch *s);

// |R[k, k]| <= tol * ||R[1:k, k]|| for some k: that column lies in the span
// of the columns before it. Columns with NaN or Inf are not judged.
bool fullRank(int n, int p, const double *X, double tol);

// Gives the factored matrix `to` the column names of `from`. Set in C:
// in R, a copy of a factorisation of many rows costs as much as making it.
void columnNames(SEXP from, SEXP to);

// rhs(i, h_i) gives entry i of the right-hand side. On return b holds its
// least-squares coefficients in the column order of X, X holds R and the
// reflectors, s.Q holds Q (in pivoted order). Returns false, with nothing
// after the factorisation written, when X is rank deficient at tol.
//
// Q is formed one of two ways. By default as the factorisation's own
// orthonormal factor (dorgqr). With `copied`, s.Q holds a copy of X made
// before the factorisation with every column fixed in place (jpvt 1..p),
// and Q is X R^-1 by one triangular solve: half the work, and accurate
// enough for leverages. The solve then applies the reflectors to the
// right-hand side, so its accuracy is that of the QR either way. Where the
// right-hand side does not depend on the leverages (s.Q NULL), Q is not
// formed and rhs is called with h_i = 0.
template <typename Rhs>
bool leverageSolve(const tQRScratch &s, int n, int p, double *X, double tol, Rhs rhs, double *b,
                   bool copied = false)
{
    F77_CALL(dgeqp3)(&n, &p, X, &n, s.jpvt, s.tau, s.work, s.lwork, s.info);
    if (!fullRank(n, p, X, tol))
        return false;
    if (!s.Q) {
        for (int i = 0; i < n; i++)
            s.v[i] = rhs(i, 0.0);
    } else if (copied) {
        F77_CALL(dtrsm)("R", U, N, N, &n, &p, &dOne, X, &n, s.Q, &n FCONE FCONE FCONE FCONE);
        // the rows of X R^-1 have norms of at most about 1: plain sums of
        // squares, column by column, read Q in order
        for (int i = 0; i < n; i++)
            s.v[i] = 0;
        for (int j = 0; j < p; j++) {
            const double *q = s.Q + (R_xlen_t) j * n;
            for (int i = 0; i < n; i++)
                s.v[i] += q[i] * q[i];
        }
        for (int i = 0; i < n; i++)
            s.v[i] = rhs(i, s.v[i]);
    } else {
        F77_CALL(dcopy)(s.np, X, &iOne, s.Q, &iOne);
        F77_CALL(dorgqr)(&n, &p, s.rank, s.Q, &n, s.tau, s.work, s.lwork, s.info);
        for (int i = n - 1; i >= 0; i--) {
            double r = F77_CALL(dnrm2)(&p, s.Q + i, &n);
            s.v[i] = rhs(i, r * r);
        }
    }

    if (copied || !s.Q) {
        F77_CALL(dormqr)("L", T, &n, &iOne, &p, X, &n, s.tau, s.v, &n, s.work, s.lwork, s.info
                         FCONE FCONE);
        F77_CALL(dcopy)(&p, s.v, &iOne, b, &iOne);
    } else {
        F77_CALL(dgemv)(T, &n, &p, &dOne, s.Q, &n, s.v, &iOne, &dZero, b, &iOne FCONE);
    }
    F77_CALL(dtrsv)(U, N, N, &p, X, &n, b, &iOne FCONE FCONE FCONE);

    for (int i = p - 1; i >= 0; i--)
        s.v[s.jpvt[i] - 1] = b[i];
    F77_CALL(dcopy)(&p, s.v, &iOne, b, &iOne);
    return true;
}

#endif
