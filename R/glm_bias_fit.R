#' First-order bias of a fitted glm
#'
#' The bias of the maximum-likelihood coefficient estimates of a fitted
#' [glm()] to first order in \eqn{1/n} (Cordeiro and McCullagh, 1991),
#' computed at the estimate by the same native routine as the matrix method:
#' with working weights \eqn{w_i = p_i \mu'^2_i / V(\mu_i)}{w_i = prior_i
#' mu'_i^2 / V(mu_i)}, `X` is \eqn{\sqrt{w}}{sqrt(w)} times the model matrix
#' and \eqn{d_i = \mu'_i \sqrt{w_i} / (\phi \mu''_i)}{d_i = mu'_i sqrt(w_i) /
#' (phi mu''_i)}, where \eqn{\mu'} and \eqn{\mu''} are the first two
#' derivatives of the inverse link. Subtracting the bias from `coef(X)` gives
#' the bias-corrected estimate.
#'
#' \eqn{\mu''} is exact for the links of [make.link()] (logit, probit,
#' cauchit, cloglog, identity, log, sqrt, 1/mu^2, inverse) and for
#' [power()] links, each recognised by what its `mu.eta` computes rather than
#' by its name; for any other link it is a Richardson-extrapolated central
#' difference of the family's `mu.eta`, with a step relative to the linear
#' predictor. An identity link gives a bias of exactly zero.
#'
#' Observations with zero weight are left out, and so are those whose working
#' weight is negligible (at most the machine epsilon times the largest): to
#' first order they contribute nothing, and their leverages would be rounding
#' noise. The model matrix is the one the fit stores (its model frame, or its
#' `x` for a fit made with `x = TRUE`); the data are never read again.
#'
#' When fitted probabilities (binomial) lie within 1e-7 of 0 or 1, or fitted
#' rates (Poisson) within 1e-7 of 0, the maximum-likelihood estimate may not
#' exist, as under separation; `glmBias()` then warns that the bias has no
#' meaning there. Bias-reduced fitting ([biasReducedFit()]) gives finite
#' estimates in that case.
#'
#' @param X A fitted `glm` object that converged, without aliased
#'   coefficients, that keeps its model frame (`model = TRUE`, the default)
#'   or its model matrix (`x = TRUE`).
#' @param dispersion The dispersion \eqn{\phi}{phi}, or `NULL` (the default)
#'   for 1 with the binomial and Poisson families and negative binomial fits
#'   (class `"negbin"`), and the Pearson estimate with the others, as
#'   `summary()` takes it.
#' @param ... Nothing: any further argument is an error.
#' @return A numeric vector named like `coef(X)`.
#' @rdname glmBias.glm
#' @export
#' @examples
#' # oesophageal cancer cases and controls by age and alcohol group
#' fit <- glm(cbind(ncases, ncontrols) ~ agegp + alcgp, data = esoph,
#'            family = binomial)
#' bias <- glmBias(fit)
#' cbind(estimate = coef(fit), bias = bias, corrected = coef(fit) - bias)
#'
#' # Gamma regression: the dispersion is estimated unless given
#' clotting <- data.frame(u = c(5, 10, 15, 20, 30, 40, 60, 80, 100),
#'                        lot1 = c(118, 58, 42, 35, 27, 25, 21, 19, 18))
#' gfit <- glm(lot1 ~ log(u), data = clotting, family = Gamma)
#' glmBias(gfit)
#' glmBias(gfit, dispersion = 0.002)
glmBias.glm <- function(X, ..., dispersion = NULL) {
  if (...length())
    stopUnused(...)
  cf <- X$coefficients
  if (anyNA(cf))
    stop("'X' has aliased (NA) coefficients: ", paste(names(cf)[is.na(cf)], collapse = ", "),
         "; refit without them", call. = FALSE)
  if (!isTRUE(X$converged))
    stop("'X' did not converge: its bias at a non-converged estimate has no meaning",
         call. = FALSE)
  # [[ ]], not $: X$x would partially match X$xlevels
  if (is.null(X[["x", exact = TRUE]]) && is.null(X[["model", exact = TRUE]]))
    stop("'X' keeps neither its model frame nor its model matrix, and its data may have ",
         "changed since the fit: refit with model = TRUE (the default) or x = TRUE",
         call. = FALSE)
  fam <- X$family
  phi <- glmDispersion(X, fam, dispersion)
  warnNoEstimate(fam, X$fitted.values, X$prior.weights)

  eta <- X$linear.predictors
  mu1 <- fam$mu.eta(eta)
  w <- X$prior.weights * mu1^2 / fam$variance(X$fitted.values)
  use <- w > .Machine$double.eps * max(w)
  mu2 <- muSecond(fam, eta[use], mu1[use])
  mm <- stats::model.matrix(X)[use, , drop = FALSE]
  sw <- sqrt(w[use])
  tol <- fitTolerance(X$control)
  b <- .Call(.native$glmBiasChecked, sw * mm, mu1[use] * sw / (phi * mu2), tol)
  if (is.null(b))
    stop(sprintf(paste("the model matrix of 'X' is too ill-conditioned at the estimate for",
                       "its bias to be computed (relative tolerance %g)"), tol), call. = FALSE)
  names(b) <- names(cf)
  b
}

# glm.fit()'s rank tolerance for the fit's own convergence tolerance.
fitTolerance <- function(control) {
  eps <- control$epsilon
  if (is.numeric(eps) && length(eps) == 1L && is.finite(eps) && eps > 0) min(1e-7, eps / 1000)
  else 1e-11
}

# A converged fit whose estimate is at infinity (separation) stops with
# fitted probabilities within about 1e-8 of 0 or 1, or rates near 0; glm.fit()'s
# own test (10 epsilon) misses most of them.
nearBoundary <- function(fam, mu, prior) {
  edge <- 1e-7
  mu <- mu[prior > 0]
  switch(fam$family, binomial = any(mu < edge | mu > 1 - edge), poisson = any(mu < edge), FALSE)
}

# what: what has no meaning without the estimate
warnNoEstimate <- function(fam, mu, prior, what = "its bias") {
  if (nearBoundary(fam, mu, prior))
    warning("fitted ", if (fam$family == "binomial") "probabilities" else "rates",
            " within 1e-7 of 0", if (fam$family == "binomial") " or 1", ": the ",
            "maximum-likelihood estimate may not exist, and then ", what, " has no meaning; ",
            "bias-reduced fitting (glm(..., method = \"biasReducedFit\", type = \"mean\") ",
            "or type = \"median\") gives finite estimates", call. = FALSE)
}

# R's own wording for arguments that no formal takes.
stopUnused <- function(...) {
  args <- as.list(substitute(list(...)))[-1L]
  nm <- names(args)
  if (is.null(nm))
    nm <- character(length(args))
  shown <- paste0(ifelse(nzchar(nm), paste(nm, "= "), ""),
                  vapply(args, function(a) paste(deparse(a, nlines = 1L), collapse = ""), ""))
  stop(sprintf("unused argument%s: %s", if (length(args) > 1L) "s" else "",
               paste(shown, collapse = ", ")), call. = FALSE)
}

# As summary() of the fit: a given dispersion is used as it is; otherwise 1
# for the binomial and Poisson families and negative binomial fits, and the
# Pearson estimate for the others.
glmDispersion <- function(fit, fam, dispersion) {
  if (!is.null(dispersion)) {
    if (!is.numeric(dispersion) || length(dispersion) != 1L || !is.finite(dispersion) ||
        dispersion <= 0)
      stop("'dispersion' must be NULL or one positive finite number", call. = FALSE)
    return(as.double(dispersion))
  }
  if (fam$family %in% c("binomial", "poisson") || inherits(fit, "negbin"))
    return(1)
  if (fit$df.residual < 1)
    stop("the dispersion cannot be estimated without residual degrees of freedom; give 'dispersion'",
         call. = FALSE)
  wt <- fit$weights
  sum((wt * fit$residuals^2)[wt > 0]) / fit$df.residual
}
