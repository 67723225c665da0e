# What the adjustments need of a family beyond glm's family object, and the
# dispersion's adjusted score equation.

brLogA <- list(a1 = function(u) -1 / u, a2 = function(u) 1 / u^2, a3 = function(u) -2 / u^3,
               shift = 0)
# (made once: they depend on the family's name alone)
brFamilyParts <- list(
  binomial = list(dV = function(mu) 1 - 2 * mu, disp = FALSE),
  poisson = list(dV = function(mu) rep(1, length(mu)), disp = FALSE),
  gaussian = c(list(dV = function(mu) rep(0, length(mu)), disp = TRUE), brLogA),
  inverse.gaussian = c(list(dV = function(mu) 3 * mu^2, disp = TRUE), brLogA),
  Gamma = list(dV = function(mu) 2 * mu, disp = TRUE,
               a1 = function(u) 2 * (log(-u) - digamma(-u) + 1),
               a2 = function(u) 2 * (trigamma(-u) + 1 / u),
               a3 = function(u) 2 * (-psigamma(-u, 2L) - 1 / u^2),
               shift = 2))

# V'(mu), whether the family has a dispersion, and the function a() of its
# dispersion part (a1, a2, a3 its derivatives at u = -m / phi; shift is
# what q_i adds to the deviance contribution, 2 m_i for Gamma); codes, the
# native step's family and link where it has them.
brFamily <- function(family) {
  if (!inherits(family, "family"))
    stop("'family' must be a family object, such as binomial()", call. = FALSE)
  # ($ on the classed object looks for a method each time)
  family <- unclass(family)
  name <- family$family
  if (startsWith(name, "quasi"))
    stop(sprintf(paste("biasReducedFit does not fit the %s family: a quasi family has no",
                       "likelihood to adjust; use binomial, poisson, gaussian, Gamma or",
                       "inverse.gaussian"), name), call. = FALSE)
  out <- brFamilyParts[[name]]
  if (is.null(out))
    stop(sprintf(paste("biasReducedFit does not fit the %s family; it fits binomial, poisson,",
                       "gaussian, Gamma and inverse.gaussian"), name), call. = FALSE)
  # the native step's codes of the family and link, once per fit
  # (stock: the family's own functions are stats' for its link)
  codes <- brStockCodes(family)
  out$stock <- !is.null(codes)
  out$codes <- if (out$stock) codes else brNativeCodes(family)
  out
}

# The prior weights of the rows that count, as their distinct values and how
# often each occurs: the dispersion's pieces depend on the weights only
# through sums of functions of m_i, evaluated once per distinct weight.
brWeightTable <- function(m) {
  v <- unique(m)
  list(m = v, k = if (length(v) == 1L) length(m) else tabulate(match(m, v), length(v)),
       n = length(m))
}

# The dispersion's score, information and adjustment at phi (Kosmidis,
# Kenne Pagui and Sartori, 2020), from the sum of q_i: the part of -2 l
# that multiplies 1 / phi (the deviance contribution, plus 2 m_i for Gamma).
brPhiPieces <- function(fam, qsum, mt, phi, p, type, a) {
  m <- mt$m
  k <- mt$k
  u <- -m / phi
  s2 <- sum(k * m^2 * fam$a2(u))
  r3 <- sum(k * m^3 * fam$a3(u)) / (phi^2 * s2)
  adj <- switch(type,
    mean = (p - 2) / (2 * phi) + r3 / 2,
    median = , mixed = p / (2 * phi) + r3 / 6,
    jeffreys = 2 * a * (-(p + 4) / (2 * phi) + r3 / 2),
    0)
  list(score = (qsum - sum(k * m * fam$a1(u))) / (2 * phi^2), info = s2 / (2 * phi^4), adj = adj)
}

# The dispersion that solves its adjusted score equation at the current
# means, s(phi) + A(phi) = 0, so that the coefficients' iteration never
# waits for it. Multiplied by 2 phi^2 the equation is S(phi) = sum q_i -
# sum m_i a'(-m_i / phi) + 2 phi^2 A(phi): linear in phi for the gaussian
# and inverse Gaussian families (one Newton step solves it) and nearly so
# for Gamma. S(0+) is the deviance, positive, and S falls below 0 for large
# phi when there are residual degrees of freedom: Newton steps, bisected
# whenever they leave the bracket. NaN when no residual information is left
# (as many rows as coefficients), 0 when the means reproduce the response.
# q: the q_i of the rows that count, or their sum.
brPhiSolve <- function(fam, q, mt, p, type, a, start = NA_real_) {
  if (mt$n <= p)
    return(NaN)
  qsum <- sum(q)
  dev <- qsum - fam$shift * sum(mt$k * mt$m)
  if (!is.finite(dev))
    stop("the dispersion cannot be estimated: the deviance is not finite", call. = FALSE)
  if (dev <= 0)
    return(0)
  phi <- if (is.finite(start) && start > 0) start else dev / (mt$n - p)
  lo <- 0
  hi <- Inf
  for (i in 1:100) {
    pc <- brPhiPieces(fam, qsum, mt, phi, p, type, a)
    s <- 2 * phi^2 * (pc$score + pc$adj)
    if (!is.finite(s))
      return(NaN)
    if (s == 0)
      return(phi)
    if (s > 0) lo <- phi else hi <- phi
    # the adjustment is about c / (2 phi): its part of S' is c
    slope <- -2 * phi^2 * pc$info + 2 * phi * pc$adj
    new <- phi - s / slope
    if (is.finite(new) && abs(new - phi) <= 1e-13 * phi)
      return(new)
    if (!is.finite(new) || new <= lo || new >= hi)
      new <- if (is.finite(hi)) (lo + hi) / 2 else 2 * phi
    phi <- new
    if (hi - lo <= 1e-15 * hi)
      return(phi)
  }
  # never bracketed: S stays positive, no dispersion solves the equation
  if (is.finite(hi)) phi else NaN
}
