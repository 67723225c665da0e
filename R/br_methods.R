# Methods of bias-reduced fits where a glm's own need their settings.

#' @export
print.biasReducedFit <- function(x, ...) {
  NextMethod()
  cat("Type of estimator:", x$type, "\n")
  if (!is.null(x$patterns))
    cat("Fitted on the", x$patterns, "distinct covariate patterns of the", length(x$y), "rows\n")
  invisible(x)
}

#' @export
summary.biasReducedFit <- function(object, dispersion = NULL, ...) {
  if (is.null(dispersion))
    dispersion <- object$dispersion
  s <- stats::summary.glm(object, dispersion = dispersion, ...)
  s$type <- object$type
  class(s) <- c("summary.biasReducedFit", class(s))
  s
}

#' @export
print.summary.biasReducedFit <- function(x, ...) {
  NextMethod()
  cat("Type of estimator:", x$type, "\n")
  invisible(x)
}

#' @importFrom stats vcov
#' @export
vcov.biasReducedFit <- function(object, complete = TRUE, ...) {
  stats::vcov(summary.biasReducedFit(object, ...), complete = complete)
}

# stats' drop1() and add1() for a glm refit each candidate model with
# glm.fit() and the fit's control, which glm.control() refuses for these
# settings. Their own code runs here with glm.fit() bound to this method and
# the fit's settings, so that the candidates are fitted as the model was;
# the score test's least squares (no family given) stays glm.fit()'s.
brCandidates <- function(name, object) {
  fun <- get(name, envir = asNamespace("stats"))
  settings <- object$control
  env <- new.env(parent = environment(fun))
  env$glm.fit <- function(x, y, weights = NULL, ..., family, control) {
    if (missing(family))
      return(stats::glm.fit(x, y, weights, ...))
    biasReducedFit(x, y, weights, ..., family = family, control = settings)
  }
  environment(fun) <- env
  fun
}

#' Term deletions and additions of bias-reduced fits
#'
#' `drop1()` and `add1()` work as for any [glm()] fit, with each candidate
#' model fitted by the same method and settings as `object` (type, and the
#' rest). `drop1(test = "PLR")` tests each term by the penalised likelihood
#' ratio, or the adjusted score statistic where the type maximises no
#' penalised likelihood, within `object` (see
#' [biasReducedFit-inference]); its `Deviance` and `AIC` are those of the
#' candidate fits.
#'
#' @param object A fit of `glm(..., method = "biasReducedFit")`.
#' @param scope,scale,k,x,... As for [drop1()] and [add1()].
#' @param test As for [drop1()] and [add1()], and `"PLR"` for `drop1()`.
#' @return As [drop1()] and [add1()] give them; with `test = "PLR"`, with
#'   columns of the statistic and its chi-squared p-value.
#' @name biasReducedFit-methods
#' @examples
#' set.seed(3)
#' d <- data.frame(a = factor(sample(3, 200, TRUE)), b = rnorm(200))
#' d$y <- rbinom(200, 1, plogis(-0.5 + d$b))
#' fit <- glm(y ~ a + b, family = binomial, data = d, method = "biasReducedFit")
#' drop1(fit, test = "LRT")
#' drop1(fit, test = "PLR")
#' add1(update(fit, . ~ b), ~ . + a)
NULL

#' @rdname biasReducedFit-methods
#' @importFrom stats drop1
#' @export
drop1.biasReducedFit <- function(object, scope, scale = 0,
                                 test = c("none", "Rao", "LRT", "Chisq", "F", "PLR"), k = 2,
                                 ...) {
  test <- match.arg(test)
  cl <- match.call()
  cl[[1L]] <- brCandidates("drop1.glm", object)
  cl$test <- if (test == "PLR") "none" else test
  tab <- eval(cl, parent.frame())
  if (test == "PLR") brDropTerms(object, tab) else tab
}

#' @rdname biasReducedFit-methods
#' @importFrom stats add1
#' @export
add1.biasReducedFit <- function(object, scope, scale = 0,
                                test = c("none", "Rao", "LRT", "Chisq", "F"), x = NULL, k = 2,
                                ...) {
  cl <- match.call()
  cl[[1L]] <- brCandidates("add1.glm", object)
  eval(cl, parent.frame())
}

