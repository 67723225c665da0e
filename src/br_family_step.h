// The native steps of the standard families, shared by the entry points
// that take one step and by the loop that takes them all.
#ifndef BROLVANE_BR_FAMILY_STEP_H
#define BROLVANE_BR_FAMILY_STEP_H

#define R_NO_REMAP
#include <Rinternals.h>

// the codes of the types, as R passes them
enum tType { tyML = 0, tyMean, tyMedian, tyMixed, tyJeffreys };

// What every step of one fit shares: the data, the family and link, the
// estimator, the factorisation, and scratch for n rows (rowBytes a row).
struct tFamilyFit {
    SEXP X;
    int n, p;
    const double *y, *w, *offset;
    int fam, link, type;
    double a, tol;
    bool useQR;
    unsigned char *scratch;
};

extern const size_t rowBytes;

// The step at eta: brStep's list (R_NilValue where rank deficient), with
// ||residual working response|| in resid; phi the dispersion the
// adjustment is proportional to (0 for none). The working weights and the
// row flags are left in the scratch: weights() and ok() read them.
// With muSum, the sum over the rows of positive weight of the weight
// times the mean, as patternMeanTotals() adds them, into *muSum.
SEXP familyStep(const tFamilyFit &f, const double *eta, double phi, bool full, bool newton,
                double *resid, double *muSum = NULL);
double *familyWeights(const tFamilyFit &f);
int *familyOk(const tFamilyFit &f);

// eta = offset + X beta (beta NULL: eta as given), whether it is valid, and
// with q the sum over the rows that count of the deviance contribution
// (plus 2 m_i for Gamma).
bool familyEta(const tFamilyFit &f, const double *beta, double *eta, double *q);

// Checked arguments of the native steps
const double *vecArg(SEXP v, R_xlen_t n, const char *name);
double numArg(SEXP v, const char *name);
bool flagArg(SEXP v, const char *name);
int typeArg(SEXP type);
unsigned char *scratchArg(SEXP scratch, int n);

#endif
