// First-order GLM bias b = (X'X)^-1 X' xi, xi_i = -h_i / (2 d_i), through a
// column-pivoted QR in a workspace that is sized once for n x p and reused.
#include "qr_core.h"
#include <climits>

extern "C" {

// The workspace; every block comes zero-filled from R_chk_calloc.
BROLVANE_SELF double *Q = NULL;      // np: copy of the factored X, then the explicit Q
BROLVANE_SELF double *hatwq = NULL;  // n: xi; its first p entries reorder the result
BROLVANE_SELF double *work = NULL;   // lwork: LAPACK scratch
BROLVANE_SELF double *tau = NULL;    // p: Householder scalars
// p: pivots. Zero right after set-up, so the first computation pivots freely;
// it leaves the permutation here, all nonzero, so every later computation
// on this workspace keeps the columns in place. glmBias() zeroes it before
// each of its own computations, which therefore always pivot.
BROLVANE_SELF int *jpvt = NULL;
BROLVANE_SELF int np = 0;            // n * p
BROLVANE_SELF int rank = 0;          // reflectors forming Q: always p
BROLVANE_SELF int lwork = 0;         // fixed; never queried from LAPACK
BROLVANE_SELF int info = 0;          // LAPACK status, written and never read

BROLVANE_SELF extern const double dZero = 0.0;
BROLVANE_SELF extern const double dOne = 1.0;
BROLVANE_SELF extern const int iOne = 1;
BROLVANE_SELF extern const char T[] = "T";
BROLVANE_SELF extern const char N[] = "N";
BROLVANE_SELF extern const char U[] = "U";

}

static const int fixedLwork = 1000;
// dgeqp3 needs 3p + 1 entries of work
static const int maxCols = (fixedLwork - 1) / 3;

// Release, null, then allocate: a failed allocation leaves a null pointer,
// never a dangling one.
template <typename V>
static void freeBlock(V *&block)
{
    R_chk_free(block);
    block = NULL;
}

template <typename V>
static void reallocBlock(V *&block, int count)
{
    freeBlock(block);
    block = static_cast<V *>(R_chk_calloc((size_t) count, sizeof(V)));
}

void initQRdecomp(int *n, int *p)
{
    // Check before anything is released: a refused size keeps the old workspace.
    if (*n < 0 || *p < 0)
        Rf_error("'n' and 'p' must not be negative (got n = %d, p = %d)", *n, *p);
    if ((double) *n * (double) *p > (double) INT_MAX)
        Rf_error("n * p = %.0f exceeds the largest matrix this workspace can hold (%d elements)",
                 (double) *n * (double) *p, INT_MAX);

    lwork = fixedLwork;
    rank = *p;
    np = *n * *p;
    reallocBlock(jpvt, *p);
    reallocBlock(tau, *p);
    reallocBlock(work, lwork);
    reallocBlock(hatwq, *n);
    reallocBlock(Q, np);
}

void finalQRdecomp(void)
{
    freeBlock(jpvt);
    freeBlock(tau);
    freeBlock(work);
    freeBlock(hatwq);
    freeBlock(Q);
}

// Everything the computation relies on, checked before X is touched.
static void checkBiasSize(int n, int p)
{
    if (p < 1)
        Rf_error("'p' must be at least 1 (got %d)", p);
    if (n < p)
        Rf_error("'n' must be at least 'p' (got n = %d, p = %d)", n, p);
    if (p > maxCols)
        Rf_error("'p' must be at most %d columns (got %d)", maxCols, p);
    if (!Q || !hatwq || !work || !tau || !jpvt)
        Rf_error("no QR workspace is set up: call initQRdecomp(n, p) first");
    if (rank != p || (double) n * (double) p != (double) np)
        Rf_error("the QR workspace is set up for %d x %d, not %d x %d: call initQRdecomp(n, p) again",
                 rank > 0 ? np / rank : 0, rank, n, p);
}

// The module's workspace as the core sees it.
static tQRScratch moduleScratch(void)
{
    tQRScratch s = {Q, hatwq, work, tau, jpvt, &lwork, &rank, &np, &info};
    return s;
}

bool workspaceFor(int n, int p, tQRScratch *s)
{
    if (p > maxCols)
        return false;
    bool ready = Q && hatwq && work && tau && jpvt && rank == p &&
                 (double) n * (double) p == (double) np;
    if (!ready)
        initQRdecomp(&n, &p);
    *s = moduleScratch();
    return true;
}

static void computeBias(int n, int p, double *X, const double *d, double *b)
{
    if (!leverageSolve(moduleScratch(), n, p, X, 1e-7,
                       [d](int i, double h) { return h * (-0.5) / d[i]; }, b))
        Rf_error("'X' is rank deficient: its columns are linearly dependent "
                 "(relative tolerance %g)", 1e-7);
}

void getBias(int *n, int *p, double *X, double *d, double *b)
{
    checkBiasSize(*n, *p);
    computeBias(*n, *p, X, d, b);
}

SEXP getGlmBias(SEXP X, SEXP d, SEXP n, SEXP p)
{
    if (TYPEOF(n) != INTSXP || XLENGTH(n) < 1)
        Rf_error("'n' must be an integer vector of length at least 1");
    if (TYPEOF(p) != INTSXP || XLENGTH(p) < 1)
        Rf_error("'p' must be an integer vector of length at least 1");
    int nn = INTEGER(n)[0], pp = INTEGER(p)[0];
    checkBiasSize(nn, pp);
    if (TYPEOF(X) != REALSXP || XLENGTH(X) < (R_xlen_t) nn * pp)
        Rf_error("'X' must be a double matrix with at least n * p = %.0f elements",
                 (double) nn * pp);
    if (TYPEOF(d) != REALSXP || XLENGTH(d) < nn)
        Rf_error("'d' must be a double vector with at least n = %d elements", nn);

    SEXP b = PROTECT(Rf_allocVector(REALSXP, pp));
    computeBias(nn, pp, REAL(X), REAL(d), REAL(b));
    UNPROTECT(1);
    return b;
}
