// The fitter's iteration for the standard families, run natively from a
// point with coefficients on: the same steps, step control, dispersion and
// stopping rules as the iteration in R (R/br_iterate.R), which starts every
// fit and runs every other one. At the sizes of clinical studies and for
// the many short fits of a profile, the R code around each step costs more
// than the step itself.
#include "qr_core.h"
#include "br_step.h"
#include "br_family_step.h"
#include "glm_family.h"
#include "named_list.h"
#include <Rmath.h>
#include <cfloat>
#include <climits>
#include <cstring>
#include <cmath>

namespace {

struct tState {
    SEXP step = R_NilValue;
    const double *coef = NULL, *newton = NULL, *R = NULL;
    double *Ri = NULL;      // R^-1, for the projection of constrained fits
    double *eta = NULL;     // a buffer of the loop's
    double resid = 0, dev = 0, merit = 0;
    double phi = 1;         // the dispersion at the state's means
    bool full = false;      // coef: of the whole working response, or the step
    bool hasMerit = false;
};

// The dispersion's adjusted score equation, as brPhiSolve() and
// brPhiPieces() in R solve it: the prior weights of the rows that count as
// their distinct values m (k of each, n rows in all).
struct tDispersion {
    bool on = false;
    int fam = 0, nd = 0, p = 0, type = 0;
    const double *m = NULL, *k = NULL;
    double n = 0, a = 0, shift = 0;
};

// the first three derivatives of the family's dispersion part a() at u
void aDerivatives(int fam, double u, double *a1, double *a2, double *a3)
{
    if (fam == famGamma) {
        *a1 = 2 * (std::log(-u) - digamma(-u) + 1);
        *a2 = 2 * (trigamma(-u) + 1 / u);
        *a3 = 2 * (-psigamma(-u, 2) - 1 / (u * u));
    } else {
        *a1 = -1 / u;
        *a2 = 1 / (u * u);
        *a3 = -2 / (u * u * u);
    }
}

void phiPieces(const tDispersion &D, double qsum, double phi, double *score, double *info,
               double *adj)
{
    double s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < D.nd; i++) {
        const double m = D.m[i], u = -m / phi;
        double a1, a2, a3;
        aDerivatives(D.fam, u, &a1, &a2, &a3);
        s1 += D.k[i] * m * a1;
        s2 += D.k[i] * m * m * a2;
        s3 += D.k[i] * m * m * m * a3;
    }
    const double r3 = s3 / (phi * phi * s2), p = D.p;
    *adj = D.type == tyMean ? (p - 2) / (2 * phi) + r3 / 2
           : D.type == tyMedian || D.type == tyMixed ? p / (2 * phi) + r3 / 6
           : D.type == tyJeffreys ? 2 * D.a * (-(p + 4) / (2 * phi) + r3 / 2)
           : 0;
    *score = (qsum - s1) / (2 * phi * phi);
    *info = s2 / (2 * phi * phi * phi * phi);
}

double phiSolve(const tDispersion &D, double qsum, double start)
{
    if (D.n <= D.p)
        return R_NaN;
    double km = 0;
    for (int i = 0; i < D.nd; i++)
        km += D.k[i] * D.m[i];
    const double dev = qsum - D.shift * km;
    if (!R_FINITE(dev))
        Rf_errorcall(R_NilValue, "the dispersion cannot be estimated: the deviance is not finite");
    if (dev <= 0)
        return 0;
    double phi = R_FINITE(start) && start > 0 ? start : dev / (D.n - D.p);
    double lo = 0, hi = R_PosInf;
    for (int it = 0; it < 100; it++) {
        double score, info, adj;
        phiPieces(D, qsum, phi, &score, &info, &adj);
        const double sv = 2 * phi * phi * (score + adj);
        if (!R_FINITE(sv))
            return R_NaN;
        if (sv == 0)
            return phi;
        if (sv > 0)
            lo = phi;
        else
            hi = phi;
        const double slope = -2 * phi * phi * info + 2 * phi * adj;
        double nw = phi - sv / slope;
        if (R_FINITE(nw) && std::fabs(nw - phi) <= 1e-13 * phi)
            return nw;
        if (!R_FINITE(nw) || nw <= lo || nw >= hi)
            nw = R_FINITE(hi) ? (lo + hi) / 2 : 2 * phi;
        phi = nw;
        if (hi - lo <= 1e-15 * hi)
            return phi;
    }
    return R_FINITE(hi) ? phi : R_NaN;
}

struct tLoop {
    tFamilyFit f;
    int p;
    double phA;             // the dispersion the adjustment takes: 1, or 0 for ML
    bool newton;
    const int *fixed;       // 0-based, nfixed of them
    int nfixed;
    bool penalised;
    double a;               // the penalty's power
    tDispersion disp;
};

double norm2(int p, const double *v)
{
    return F77_CALL(dnrm2)(&p, v, &iOne);
}

// ||R d||
double normR(const tLoop &L, const tState &st, const double *d, double *work)
{
    int p = L.p;
    F77_CALL(dcopy)(&p, d, &iOne, work, &iOne);
    F77_CALL(dtrmv)(U, N, N, &p, st.R, &p, work, &iOne FCONE FCONE FCONE);
    return norm2(p, work);
}

// The step of the free coefficients alone: d - C_.J C_JJ^-1 d_J with C =
// R^-1 R^-T, which is 0 on J
void project(const tLoop &L, const tState &st, double *d, double *CJ, double *CJJ, double *x,
             int *piv)
{
    const int p = L.p, k = L.nfixed;
    if (k == 0)
        return;
    for (int c = 0; c < k; c++) {
        const int jc = L.fixed[c];
        for (int i = 0; i < p; i++) {
            double s = 0;
            for (int l = 0; l < p; l++)
                s += st.Ri[i + (R_xlen_t) l * p] * st.Ri[jc + (R_xlen_t) l * p];
            CJ[i + (R_xlen_t) c * p] = s;
        }
    }
    for (int c = 0; c < k; c++) {
        x[c] = d[L.fixed[c]];
        for (int r = 0; r < k; r++)
            CJJ[r + (R_xlen_t) c * k] = CJ[L.fixed[r] + (R_xlen_t) c * p];
    }
    // one coefficient divides, more solve by LU, as the R loop does
    if (k == 1) {
        x[0] /= CJJ[0];
    } else {
        int kk = k, info;
        F77_CALL(dgesv)(&kk, &iOne, CJJ, &kk, piv, x, &kk, &info);
        if (info != 0)
            Rf_errorcall(R_NilValue, "the information of the fixed coefficients is singular");
    }
    for (int c = 0; c < k; c++)
        for (int i = 0; i < p; i++)
            d[i] -= CJ[i + (R_xlen_t) c * p] * x[c];
    for (int c = 0; c < k; c++)
        d[L.fixed[c]] = 0;
}

// (U + A)' F^-1 (U + A) from ||R d||: NaN without a dispersion to measure it
double quadratic(const tState &st, double rd)
{
    return R_FINITE(st.phi) && st.phi > 0 ? rd * rd / st.phi : R_NaN;
}

// -dev / 2 + a log|X'WX|, with R'R = X'WX
double penalised(const tLoop &L, double dev, const double *R)
{
    double logdet = 0;
    for (int j = 0; j < L.p; j++)
        logdet += std::log(std::fabs(R[j + (R_xlen_t) j * L.p]));
    return -dev / 2 + L.a * 2 * logdet;
}

// a state's penalised likelihood
double merit(const tLoop &L, const tState &st)
{
    return penalised(L, st.dev, st.R);
}

// The state at eta (dev its deviance, or with a dispersion the sum of its
// q_i): the dispersion there, from phiStart, and the step (with `full`,
// the coefficients of the whole working response, without Newton's step,
// as a fit's first state). NULL step only at the first state, where R
// finds the aliased columns.
bool evaluate(const tLoop &L, double *eta, double dev, double phiStart, tState *st, int index,
              bool first, bool full = false, double *muSum = NULL)
{
    double resid;
    const double phi = L.disp.on ? phiSolve(L.disp, dev, phiStart) : 1;
    // the step's own blocks go when it returns, not when the loop does
    const void *vmax = vmaxget();
    SEXP step = familyStep(L.f, eta, R_FINITE(phi) ? L.phA * phi : 0, full, L.newton && !full,
                           &resid, muSum);
    REPROTECT(step, index);
    vmaxset(vmax);
    if (Rf_isNull(step)) {
        if (first)
            return false;
        Rf_errorcall(R_NilValue, "the weighted model matrix became rank deficient during the iteration");
    }
    const int p = L.p;
    const double *b = REAL(VECTOR_ELT(step, 0));
    for (int j = 0; j < p; j++)
        if (!R_FINITE(b[j]))
            Rf_errorcall(R_NilValue, "non-finite estimates: try other starting values");
    st->step = step;
    st->coef = b;
    SEXP nt = VECTOR_ELT(step, 1);
    st->newton = Rf_isNull(nt) ? NULL : REAL(nt);
    st->R = REAL(VECTOR_ELT(step, 2));
    if (L.nfixed) {
        for (R_xlen_t k = 0; k < (R_xlen_t) p * p; k++)
            st->Ri[k] = st->R[k];
        int pp = p, inf;
        F77_CALL(dtrtri)(U, N, &pp, st->Ri, &pp, &inf FCONE FCONE);
    }
    st->eta = eta;
    st->resid = resid;
    st->dev = dev;
    st->phi = phi;
    st->full = full;
    st->hasMerit = false;
    return true;
}

// beta + step into nb (eta into e, its deviance into dev), the step halved
// while its point is outside the family's range; with `once`, false where
// the whole step leaves it (the first step from eta alone, whose fallback
// start R finds)
bool move(const tLoop &L, const double *beta, double *step, double *nb, double *e, double *dev,
          double iter, bool once = false)
{
    const int p = L.p;
    for (int k = 0; k <= 60; k++) {
        for (int j = 0; j < p; j++)
            nb[j] = beta[j] + step[j];
        if (familyEta(L.f, nb, e, L.penalised || L.disp.on ? dev : NULL))
            return true;
        if (once)
            return false;
        for (int j = 0; j < p; j++)
            step[j] /= 2;
    }
    Rf_errorcall(R_NilValue, "no valid step from iteration %.0f: every step leaves the family's range; try "
             "other starting values", iter);
}

} // namespace

// X: the model matrix of the kept columns; y, weights, offset; codes, type,
// a: the family and link (binomial or Poisson) and the estimator; beta and
// eta: the point to go on from, after `iter` iterations (beta NULL, with
// iter 0 and no `fixed`: the first iteration from eta alone, whose
// coefficients are the start, as in R); control:
// c(epsilon, maxit); tol; newton: Newton steps near the estimate; fixed:
// NULL or the (1-based) coefficients held at their values; penalty: NULL,
// or the power a of the penalised likelihood -deviance / 2 + a log|X'WX|
// that no step may lower (not with a dispersion); scratch: brFamilyScratch()
// of the fit; disp: NULL, or for a family with a dispersion list(m, k, n,
// phi): the distinct prior weights of the rows that count, how many rows
// have each, their number, and the dispersion to start its solve from.
// Returns list(beta, eta, iter, converged, stat, last = list(qr, w, ok), lstar,
// phi, mu.sum) (mu.sum: the sum of weight times mean over the rows of
// positive weight at eta, the start)
// (last: the step, working weights and row flags of the last state),
// or NULL where the weighted X is rank deficient at beta (or at eta), or
// where the first step from eta alone leaves the family's range.
extern "C" SEXP brLoop(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP codes, SEXP type, SEXP a,
                       SEXP beta, SEXP eta, SEXP iter, SEXP control, SEXP tol, SEXP newton,
                       SEXP fixed, SEXP penalty, SEXP scratch, SEXP disp)
{
    tLoop L;
    tFamilyFit &f = L.f;
    f.X = X;
    brStepDims(X, &f.n, &f.p);
    const int n = f.n, p = f.p;
    L.p = p;
    f.y = vecArg(y, n, "y");
    f.w = vecArg(weights, n, "weights");
    f.offset = vecArg(offset, n, "offset");
    familyCodes(codes, &f.fam, &f.link);
    f.type = typeArg(type);
    f.a = numArg(a, "a");
    const bool dispersed = f.fam != famBinomial && f.fam != famPoisson;
    double phi0 = NA_REAL;
    L.disp.on = dispersed;
    if (dispersed != !Rf_isNull(disp))
        Rf_error("'disp' must be given for the families with a dispersion, and only for them");
    if (dispersed) {
        if (TYPEOF(disp) != VECSXP || XLENGTH(disp) != 4)
            Rf_error("'disp' must be list(m, k, n, phi)");
        SEXP dm = VECTOR_ELT(disp, 0), dk = VECTOR_ELT(disp, 1);
        if (TYPEOF(dm) != REALSXP || TYPEOF(dk) != REALSXP || XLENGTH(dm) != XLENGTH(dk) ||
            XLENGTH(dm) > n)
            Rf_error("'disp' must be list(m, k, n, phi)");
        L.disp.fam = f.fam;
        L.disp.nd = (int) XLENGTH(dm);
        L.disp.m = REAL(dm);
        L.disp.k = REAL(dk);
        for (int i = 0; i < L.disp.nd; i++)
            if (!(L.disp.m[i] > 0) || !R_FINITE(L.disp.m[i]) || !(L.disp.k[i] >= 1))
                Rf_error("'disp' must hold positive weights and their counts");
        L.disp.n = numArg(VECTOR_ELT(disp, 2), "disp$n");
        SEXP ph = VECTOR_ELT(disp, 3);
        if (TYPEOF(ph) != REALSXP || XLENGTH(ph) != 1)
            Rf_error("'disp$phi' must be one number");
        phi0 = REAL(ph)[0];
        L.disp.p = p;
        L.disp.type = f.type;
        L.disp.a = f.a;
        L.disp.shift = f.fam == famGamma ? 2 : 0;
    }
    SEXP noQR = PROTECT(Rf_ScalarLogical(FALSE));
    f.tol = brStepTol(tol, noQR, &f.useQR);
    UNPROTECT(1);
    f.scratch = scratchArg(scratch, n);
    if (!f.scratch)
        Rf_error("'scratch' must be the scratch of a fit of %d rows", n);
    const bool fromEta = Rf_isNull(beta);
    const double *b0 = fromEta ? NULL : vecArg(beta, p, "beta"), *e0 = vecArg(eta, n, "eta");
    const double it0 = numArg(iter, "iter");
    if (fromEta && (it0 != 0 || !Rf_isNull(fixed)))
        Rf_error("'beta' may be NULL only at the start, without 'fixed'");
    if (TYPEOF(control) != REALSXP || XLENGTH(control) != 2 || !(REAL(control)[0] > 0) ||
        !(REAL(control)[1] >= 1))
        Rf_error("'control' must be c(epsilon, maxit)");
    const double eps = REAL(control)[0], maxit = REAL(control)[1];
    L.newton = flagArg(newton, "newton");
    L.phA = f.type != tyML ? 1 : 0;
    L.nfixed = 0;
    int *fx = NULL;
    if (!Rf_isNull(fixed)) {
        if (TYPEOF(fixed) != INTSXP || XLENGTH(fixed) > p)
            Rf_error("'fixed' must be indices of coefficients");
        L.nfixed = (int) XLENGTH(fixed);
        fx = (int *) R_alloc(L.nfixed > 0 ? L.nfixed : 1, sizeof(int));
        for (int c = 0; c < L.nfixed; c++) {
            const int j = INTEGER(fixed)[c];
            if (j == NA_INTEGER || j < 1 || j > p)
                Rf_error("'fixed' must be indices of coefficients");
            fx[c] = j - 1;
        }
    }
    L.fixed = fx;
    L.penalised = !Rf_isNull(penalty);
    if (L.penalised && dispersed)
        Rf_error("'penalty' is for the families without a dispersion");
    L.a = L.penalised ? numArg(penalty, "penalty") : 0;

    auto vec = [p]() { return (double *) R_alloc((size_t) p, sizeof(double)); };
    double *bcur = vec(), *bnew = vec(), *step = vec(), *work = vec(), *acc = vec(),
           *prevStep = vec(), *prevBeta = vec(), *dd = vec(), *x = vec();
    double *CJ = (double *) R_alloc((size_t) p * (L.nfixed ? L.nfixed : 1), sizeof(double));
    double *CJJ = (double *) R_alloc((size_t) (L.nfixed ? L.nfixed * L.nfixed : 1), sizeof(double));
    int *piv = (int *) R_alloc((size_t) (L.nfixed ? L.nfixed : 1), sizeof(int));
    // the linear predictors of the current point and of the next: one of
    // them is returned
    SEXP eA = PROTECT(Rf_allocVector(REALSXP, n)), eB = PROTECT(Rf_allocVector(REALSXP, n));
    double *etaA = REAL(eA), *etaB = REAL(eB);
    for (int j = 0; j < p; j++)
        bcur[j] = fromEta ? 0 : b0[j];
    for (int i = 0; i < n; i++)
        etaA[i] = e0[i];

    tState st, stNew, last;
    st.Ri = (double *) R_alloc((size_t) p * p, sizeof(double));
    stNew.Ri = (double *) R_alloc((size_t) p * p, sizeof(double));
    PROTECT_INDEX iSt, iNew, iLast;
    PROTECT_WITH_INDEX(R_NilValue, &iSt);
    PROTECT_WITH_INDEX(R_NilValue, &iNew);
    PROTECT_WITH_INDEX(R_NilValue, &iLast);
    double dev0 = 0;
    if (!familyEta(f, NULL, etaA, L.penalised || dispersed ? &dev0 : NULL))
        Rf_errorcall(R_NilValue, "cannot find valid starting values: please specify some");
    // from a start (no iteration yet) the first state is of the whole
    // working response, as in R
    // (the start's means, summed for the null model's start)
    double muSum = NA_REAL;
    if (!evaluate(L, etaA, dev0, phi0, &st, iSt, true, it0 == 0, &muSum)) {
        UNPROTECT(5);
        return R_NilValue;
    }

    double it = it0, Q = R_PosInf, prevQ = R_PosInf, prevQ2 = R_PosInf, stat = NA_REAL;
    bool converged = false, hasPrev = false;
    double *etaMove = etaB, devMove = 0;
    // the new point and state become the current ones, their buffers swapped
    auto advance = [&]() {
        for (int j = 0; j < p; j++)
            bcur[j] = bnew[j];
        double *Ri = st.Ri;
        st = stNew;
        stNew.Ri = Ri;
        REPROTECT(st.step, iSt);
        etaMove = st.eta == etaA ? etaB : etaA;
    };
    for (;;) {
        it += 1;
        last = st;
        REPROTECT(st.step, iLast);
        for (int j = 0; j < p; j++)
            step[j] = st.full ? st.coef[j] - bcur[j] : st.coef[j];
        if (fromEta && it == 1) {
            // the first iteration from eta alone: its coefficients are the
            // start, with no score to measure; R halves from a fallback start
            // where they are not valid
            if (!move(L, bcur, step, bnew, etaMove, &devMove, it, true)) {
                UNPROTECT(5);
                return R_NilValue;
            }
            if (it >= maxit)
                break;
            evaluate(L, etaMove, devMove, st.phi, &stNew, iNew, false);
            advance();
            continue;
        }
        if (L.nfixed) {
            stat = quadratic(st, normR(L, st, step, work));
            project(L, st, step, CJ, CJJ, x, piv);
        }
        const double rd = normR(L, st, step, work);
        bool accelerated = false;
        if (L.nfixed) {
            // one-step Anderson acceleration, as in R
            for (int j = 0; j < p; j++)
                acc[j] = step[j];
            if (hasPrev) {
                for (int j = 0; j < p; j++)
                    dd[j] = step[j] - prevStep[j];
                F77_CALL(dtrmv)(U, N, N, &L.p, st.R, &L.p, dd, &iOne FCONE FCONE FCONE);
                for (int j = 0; j < p; j++)
                    x[j] = step[j];
                F77_CALL(dtrmv)(U, N, N, &L.p, st.R, &L.p, x, &iOne FCONE FCONE FCONE);
                double num = 0, den = 0;
                for (int j = 0; j < p; j++) {
                    num += x[j] * dd[j];
                    den += dd[j] * dd[j];
                }
                const double g = num / den;
                if (R_FINITE(g)) {
                    for (int j = 0; j < p; j++)
                        acc[j] = step[j] - g * (bcur[j] - prevBeta[j] + step[j] - prevStep[j]);
                    accelerated = true;
                }
            }
            for (int j = 0; j < p; j++) {
                prevStep[j] = step[j];
                prevBeta[j] = bcur[j];
                step[j] = acc[j];
            }
            hasPrev = true;
        }
        Q = quadratic(st, rd);
        const double ratio = (rd / st.resid) * (rd / st.resid);
        if (st.newton && Q <= 1) {
            for (int j = 0; j < p; j++)
                step[j] = st.newton[j];
            accelerated = false;
        }
        const double r1 = prevQ > 0 && R_FINITE(prevQ) ? Q / prevQ : R_PosInf,
                     r2 = prevQ2 > 0 && R_FINITE(prevQ2) ? prevQ / prevQ2 : R_PosInf;
        const double rho = std::sqrt(r1 > r2 ? r1 : r2);
        if (ISNAN(Q)) {
            // without a dispersion to measure the score in: every change
            // within epsilon of its coefficient
            converged = true;
            for (int j = 0; j < p; j++)
                if (!(std::fabs(step[j]) <= eps * (std::fabs(bcur[j]) + eps)))
                    converged = false;
        } else {
            // or, with a dispersion (which Q is measured in, and which an
            // exact fit leaves as rounding noise), a step that moves the
            // weighted linear predictor by no more than rounding
            converged = Q <= eps * eps ||
                        (rho < 0.5 && Q * (rho / (1 - rho)) * (rho / (1 - rho)) <= eps * eps) ||
                        (Q <= eps && Q >= prevQ) ||
                        ratio <= (64 * DBL_EPSILON) * (64 * DBL_EPSILON) ||
                        (L.disp.on && rd <= 64 * DBL_EPSILON * normR(L, st, bcur, work));
        }
        move(L, bcur, step, bnew, etaMove, &devMove, it);
        if (converged || it >= maxit)
            break;
        evaluate(L, etaMove, devMove, st.phi, &stNew, iNew, false);
        if (L.penalised && !st.hasMerit) {
            st.merit = merit(L, st);
            st.hasMerit = true;
        }
        for (int k = 0; k < 30; k++) {
            double Qn = R_NaN;
            if (R_FINITE(Q)) {
                for (int j = 0; j < p; j++)
                    dd[j] = stNew.coef[j];
                project(L, stNew, dd, CJ, CJJ, x, piv);
                Qn = quadratic(stNew, normR(L, stNew, dd, work));
            }
            bool worse = false;
            if (L.penalised) {
                stNew.merit = merit(L, stNew);
                stNew.hasMerit = true;
                worse = !(stNew.merit >= st.merit - 1e-12 * std::fabs(st.merit));
            }
            if (!worse && (ISNAN(Qn) || Qn <= 1e3 * Q))
                break;
            if (k == 0 && accelerated) {
                // an accelerated step that fails is no direction to halve
                // along: the plain step instead, which ascends
                for (int j = 0; j < p; j++)
                    step[j] = prevStep[j];
            } else {
                // half the step taken (move() leaves it in step)
                for (int j = 0; j < p; j++)
                    step[j] /= 2;
            }
            move(L, bcur, step, bnew, etaMove, &devMove, it);
            evaluate(L, etaMove, devMove, st.phi, &stNew, iNew, false);
        }
        prevQ2 = prevQ;
        prevQ = Q;
        advance();
    }

    SEXP rb = PROTECT(Rf_allocVector(REALSXP, p));
    for (int j = 0; j < p; j++)
        REAL(rb)[j] = bnew[j];
    SEXP re = etaMove == etaA ? eA : eB;
    // the last state was the last one evaluated: its working weights and
    // row flags are still in the scratch
    SEXP lw = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP lo = PROTECT(Rf_allocVector(LGLSXP, n));
    const double *ww = familyWeights(f);
    const int *okk = familyOk(f);
    for (int i = 0; i < n; i++) {
        REAL(lw)[i] = ww[i];
        LOGICAL(lo)[i] = okk[i];
    }
    SEXP ri = PROTECT(it <= INT_MAX ? Rf_ScalarInteger((int) it) : Rf_ScalarReal(it));
    SEXP rc = PROTECT(Rf_ScalarLogical(converged));
    SEXP rs = PROTECT(L.nfixed ? Rf_ScalarReal(stat) : R_NilValue);
    // the penalised likelihood at the estimate, with the last state's factor
    SEXP rd = PROTECT(L.penalised ? Rf_ScalarReal(penalised(L, devMove, last.R)) : R_NilValue);
    // the dispersion at the final means
    SEXP rp = PROTECT(dispersed ? Rf_ScalarReal(phiSolve(L.disp, devMove, last.phi)) : R_NilValue);
    const char *lnames[] = {"qr", "w", "ok"};
    const SEXP lvalues[] = {last.step, lw, lo};
    SEXP rl = PROTECT(namedList(3, lnames, lvalues));
    SEXP rm = PROTECT(Rf_ScalarReal(muSum));
    const char *names[] = {"beta", "eta", "iter", "converged", "stat", "last", "lstar", "phi",
                           "mu.sum"};
    const SEXP values[] = {rb, re, ri, rc, rs, rl, rd, rp, rm};
    SEXP out = namedList(9, names, values);
    UNPROTECT(15);
    return out;
}

extern "C" BROLVANE_SELF SEXP glmObjectRows(SEXP X, SEXP eta, SEXP y, SEXP weights, SEXP m,
                                            SEXP offset, SEXP beta0, SEXP codes, SEXP w,
                                            SEXP tol, SEXP xnames);

namespace {

// v named nm, as withNames() in R names it (a copy where it is referenced)
SEXP withNames(SEXP v, SEXP nm)
{
    if (Rf_isNull(nm) && Rf_isNull(Rf_getAttrib(v, R_NamesSymbol)))
        return v;
    v = PROTECT(MAYBE_REFERENCED(v) ? Rf_shallow_duplicate(v) : v);
    Rf_setAttrib(v, R_NamesSymbol, nm);
    UNPROTECT(1);
    return v;
}

} // namespace

// The glm object of a fit that brLoop() took from the start on the rows,
// all of full rank, where it ended on the Cholesky factor with every row
// counting: what brGlmObject() makes of it there, from glmObjectRows(), in
// one call instead of R's many small steps. X: the model matrix; fit: the
// loop's result (brNativeLoop()); yd, wd, od: the doubles of y, the prior
// weights and the offsets; y, weights: as given, which the object keeps;
// intercept: as an integer; beta0: NULL (no null model to fit) or its
// intercept; the rest as brGlmObject() takes them. R_NilValue where
// brGlmObject() must make it.
extern "C" BROLVANE_SELF SEXP brRowsObject(SEXP X, SEXP coef, SEXP fit, SEXP yd, SEXP wd,
                                          SEXP od, SEXP y, SEXP weights, SEXP family,
                                          SEXP codes, SEXP control, SEXP type, SEXP intercept,
                                          SEXP tol, SEXP xnames, SEXP ynames, SEXP beta0)
{
    int n, p;
    brStepDims(X, &n, &p);
    const double *w = vecArg(wd, n, "wd");
    SEXP last = listElement(fit, "last"), eta = listElement(fit, "eta");
    SEXP lw = listElement(last, "w"), ok = listElement(last, "ok");
    if (TYPEOF(lw) != REALSXP || XLENGTH(lw) != n || TYPEOF(ok) != LGLSXP || XLENGTH(ok) != n ||
        TYPEOF(eta) != REALSXP || XLENGTH(eta) != n || XLENGTH(y) != n)
        Rf_error("'fit' must be a native fit of the %d rows", n);
    if (!Rf_isNull(listElement(listElement(last, "qr"), "qr")))
        return R_NilValue;
    const int *okk = LOGICAL(ok);
    for (int i = 0; i < n; i++)
        if (!(w[i] > 0) || okk[i] != TRUE)
            return R_NilValue;
    if (TYPEOF(intercept) != INTSXP || XLENGTH(intercept) != 1 || INTEGER(intercept)[0] == NA_INTEGER)
        return R_NilValue;
    SEXP nat = PROTECT(glmObjectRows(X, eta, yd, wd, wd, od, beta0, codes, lw, tol,
                                     TYPEOF(xnames) == STRSXP && XLENGTH(xnames) == p ? xnames
                                                                                      : R_NilValue));
    SEXP q = listElement(nat, "qr");
    if (Rf_isNull(q)) {
        UNPROTECT(1);
        return R_NilValue;
    }
    SEXP R = PROTECT(Rf_shallow_duplicate(listElement(q, "R")));
    SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dn, 0, xnames);
    SET_VECTOR_ELT(dn, 1, xnames);
    Rf_setAttrib(R, R_DimNamesSymbol, dn);
    SEXP mu = listElement(nat, "mu"), res = listElement(nat, "residuals");
    if (!Rf_isNull(ynames)) {
        res = withNames(res, ynames);
        PROTECT(res);
        mu = withNames(mu, ynames);
        PROTECT(mu);
        eta = withNames(eta, ynames);
        PROTECT(eta);
        lw = withNames(lw, ynames);
        PROTECT(lw);
    } else {
        PROTECT(res);
        PROTECT(mu);
        PROTECT(eta);
        PROTECT(lw);
    }
    SEXP pw = PROTECT(withNames(weights, ynames)), yy = PROTECT(withNames(y, ynames));
    SEXP piv = PROTECT(Rf_allocVector(INTSXP, p));
    for (int j = 0; j < p; j++)
        INTEGER(piv)[j] = j + 1;
    SEXP rank = PROTECT(Rf_ScalarInteger(p));
    const char *qnames[] = {"qr", "rank", "qraux", "pivot", "tol"};
    const SEXP qvalues[] = {listElement(q, "qr"), rank, listElement(q, "qraux"), piv, tol};
    SEXP qrx = PROTECT(namedList(5, qnames, qvalues));
    Rf_setAttrib(qrx, R_ClassSymbol, PROTECT(Rf_mkString("qr")));
    SEXP dev = listElement(nat, "deviance");
    SEXP aic = PROTECT(Rf_ScalarReal(REAL(listElement(nat, "aic"))[0] + 2 * (double) p));
    SEXP dfr = PROTECT(Rf_ScalarInteger(n - p));
    SEXP dfn = PROTECT(Rf_ScalarInteger(n - INTEGER(intercept)[0]));
    SEXP no = PROTECT(Rf_ScalarLogical(FALSE));
    SEXP cls = PROTECT(Rf_mkString("biasReducedFit"));
    const char *names[] = {"coefficients", "residuals", "fitted.values", "effects", "R", "rank",
                           "qr", "family", "linear.predictors", "deviance", "aic",
                           "null.deviance", "iter", "weights", "prior.weights", "df.residual",
                           "df.null", "y", "converged", "boundary", "type", "control", "class"};
    const SEXP values[] = {coef, res, mu, listElement(q, "effects"), R, rank, qrx, family, eta, dev,
                           aic, Rf_isNull(beta0) ? dev : listElement(nat, "null.deviance"),
                           listElement(fit, "iter"), lw, pw, dfr, dfn, yy, listElement(fit, "converged"),
                           no, type, control, cls};
    SEXP out = namedList(23, names, values);
    UNPROTECT(18);
    return out;
}
