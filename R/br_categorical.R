# What the categorical-response models share: the data on their covariate
# patterns, the settings, the adjusted-score iteration and the methods.

brCategoricalTypes <- c("mean", "median", "correction", "ML")

brCategoricalControl <- function(type, epsilon, maxit, trace) {
  ctl <- brControl(list(type = type, epsilon = epsilon, maxit = maxit, trace = trace))
  if (!ctl$type %in% brCategoricalTypes)
    stop(sprintf("'type' must be one of %s for this model, not %s",
                 paste(dQuote(brCategoricalTypes, FALSE), collapse = ", "),
                 dQuote(ctl$type, FALSE)), call. = FALSE)
  ctl
}

# The response as counts per category (rows of the data by categories), the
# model matrix, the offsets (NULL without any; a matrix, a column for each
# offset vector), and the rows summed over covariate patterns: rows of
# equal model-matrix rows and offsets.
brCategoricalData <- function(mf, contrasts, caller) {
  mt <- attr(mf, "terms")
  y <- stats::model.response(mf)
  if (is.null(y))
    stop(sprintf("%s needs a response in 'formula'", caller), call. = FALSE)
  off <- brCategoricalOffsetOf(mf)
  X <- stats::model.matrix(mt, mf, contrasts)
  n <- nrow(X)
  w <- brFrameWeights(mf, n)
  if (is.matrix(y)) {
    if (!is.numeric(y) || any(!is.finite(y)) || any(y < 0))
      stop("a matrix response must hold finite non-negative counts", call. = FALSE)
    lev <- colnames(y)
    if (is.null(lev))
      lev <- as.character(seq_len(ncol(y)))
    Y <- y * w
    ordered <- FALSE
  } else {
    if (!is.factor(y))
      y <- factor(y)
    lev <- levels(y)
    ordered <- is.ordered(y)
    Y <- w * outer(as.integer(y), seq_along(lev), "==")
  }
  storage.mode(Y) <- "double"
  colnames(Y) <- lev
  used <- colSums(Y) > 0
  if (any(!used)) {
    message(sprintf("%s: dropping the response level%s without observations: %s", caller,
                    if (sum(!used) > 1L) "s" else "",
                    paste(sQuote(lev[!used], FALSE), collapse = ", ")))
    Y <- Y[, used, drop = FALSE]
    lev <- lev[used]
  }
  if (length(lev) < 2L)
    stop("the response must have at least two categories with observations", call. = FALSE)
  g <- rowGroups(if (is.null(off)) X else cbind(X, off))
  first <- match(seq_len(attr(g, "n")), g)
  Yg <- rowsum(Y, g, reorder = FALSE)
  list(X = X, Y = Y, g = as.vector(g), first = first, Xg = X[first, , drop = FALSE],
       Yg = unname(Yg), m = rowSums(Yg), lev = lev, ordered = ordered, terms = mt,
       xlevels = stats::.getXlevels(mt, mf), contrasts = attr(X, "contrasts"),
       na.action = attr(mf, "na.action"), weights = w, offset = off)
}

# The offsets of a model frame (offset() terms and the offset argument,
# summed) as a matrix of doubles, or NULL.
brCategoricalOffsetOf <- function(mf) {
  off <- stats::model.offset(mf)
  if (is.null(off))
    return(NULL)
  if (!is.numeric(off) || any(!is.finite(off)))
    stop("'offset' must hold finite numbers", call. = FALSE)
  off <- as.matrix(off)
  storage.mode(off) <- "double"
  dimnames(off) <- NULL
  off
}

# The offsets as the model takes them: an n x K1 matrix, one column for
# each of its K1 linear predictors (a vector offset enters them all), or
# for a model with one linear predictor (`vector`) a vector; NULL without
# offsets.
brCategoricalOffset <- function(off, K1, vector = FALSE) {
  if (is.null(off))
    return(NULL)
  if (vector) {
    if (ncol(off) != 1L)
      stop("'offset' must be a vector for this model: it enters the one linear predictor",
           call. = FALSE)
    return(off[, 1L])
  }
  if (ncol(off) == 1L)
    return(off[, rep(1L, K1), drop = FALSE])
  if (ncol(off) != K1)
    stop(sprintf(paste("'offset' must be a vector or a matrix of %d columns, one for each",
                       "linear predictor, not of %d"), K1, ncol(off)), call. = FALSE)
  off
}

# The offsets of newdata, as the fit's: its offset() terms and the offset
# argument evaluated there, as predict.lm() finds them.
brCategoricalNewOffset <- function(object, mf, newdata) {
  off <- stats::model.offset(mf)
  if (!is.null(object$call$offset)) {
    extra <- eval(object$call$offset, newdata, environment(object$terms))
    off <- if (is.null(off)) extra else off + extra
  }
  if (is.null(off))
    return(NULL)
  off <- as.matrix(off)
  storage.mode(off) <- "double"
  dimnames(off) <- NULL
  off
}

# The columns of the patterns' model matrix that are not aliased, found by a
# pivoted QR with glm.fit()'s tolerance on the patterns with observations.
brCategoricalKeep <- function(X, m, epsilon) {
  if (ncol(X) == 0L)
    return(integer())
  pos <- m > 0
  q <- qr(X[pos, , drop = FALSE] * sqrt(m[pos]), tol = min(1e-7, epsilon / 1000))
  sort(q$pivot[seq_len(q$rank)])
}

# Quasi-Fisher scoring on the adjusted score U + A. evaluate(theta) gives
# the score, the adjustment and the inverse information at theta, or NULL
# where theta is not a valid point (or the information is singular there).
brCategoricalIterate <- function(theta, evaluate, control) {
  cur <- evaluate(theta)
  if (is.null(cur))
    stop("the information is singular at the starting values", call. = FALSE)
  score <- function(e) e$U + e$A
  quad <- function(e) { s <- score(e); sum(s * (e$Finv %*% s)) }
  q <- quad(cur)
  converged <- q <= control$epsilon^2
  iter <- 0L
  while (!converged && iter < control$maxit) {
    iter <- iter + 1L
    step <- as.vector(cur$Finv %*% score(cur))
    halvings <- 0L
    repeat {
      nxt <- evaluate(theta + step)
      # halve only while the point is invalid or the score has blown up
      if (!is.null(nxt) && is.finite(qn <- quad(nxt)) && qn <= 1000 * max(q, control$epsilon^2))
        break
      halvings <- halvings + 1L
      if (halvings > 30L) {
        warning(sprintf("no valid step from iteration %d; the fit stops there", iter),
                call. = FALSE)
        return(list(theta = theta, eval = cur, iter = iter, converged = FALSE))
      }
      step <- step / 2
    }
    theta <- theta + step
    cur <- nxt
    q <- qn
    if (control$trace)
      cat(sprintf("iteration %d: adjusted score %.4g, largest change %.4g\n", iter,
                  sqrt(q), max(abs(step))))
    converged <- q <= control$epsilon^2 ||
      all(abs(step) <= control$epsilon * (abs(theta) + control$epsilon))
  }
  if (!converged)
    warning(sprintf(paste("the iteration did not converge in %d iterations; estimates",
                          "may be infinite (maximum likelihood under separation?)"), iter),
            call. = FALSE)
  list(theta = theta, eval = cur, iter = iter, converged = converged)
}

# The fit of the type asked for: the adjusted score's root, or for
# "correction" the maximum-likelihood estimate minus its first-order bias.
brCategoricalSolve <- function(start, evaluate, control) {
  typeOf <- if (control$type == "correction") "ML" else control$type
  fit <- brCategoricalIterate(start, function(theta) evaluate(theta, typeOf), control)
  if (control$type == "correction") {
    e <- evaluate(fit$theta, "mean")
    # A = -F b, so theta - b = theta + F^-1 A
    fit$theta <- fit$theta + as.vector(e$Finv %*% e$A)
    fit$eval <- evaluate(fit$theta, "ML")
  }
  fit
}

brCategoricalPrepare <- function(call, mf, contrasts, caller) {
  d <- brCategoricalData(mf, contrasts, caller)
  d$call <- call
  d
}

# The parts of a fit every model stores the same way.
brCategoricalResult <- function(d, fit, theta, V, probs, control, class, ...) {
  P <- probs
  lp <- if (is.null(P)) NA_real_ else d$Y * log(ifelse(d$Y > 0, P, 1))
  # as glm.fit() warns: the estimates of a separated category diverge
  Pm <- fit$eval$P
  if (nrow(Pm) == length(d$m))
    Pm <- Pm[d$m > 0, , drop = FALSE]
  if (control$type %in% c("ML", "correction") && any(Pm < 10 * .Machine$double.eps))
    warning("fitted probabilities numerically 0 occurred: some estimates may be infinite",
            call. = FALSE)
  out <- list(coefficients = NULL, theta = theta, vcov = V, fitted.values = P,
              loglik = sum(lp), rank = sum(!is.na(theta)), nobs = sum(d$Y),
              type = control$type, iter = fit$iter, converged = fit$converged,
              control = control, call = d$call, terms = d$terms, xlevels = d$xlevels,
              contrasts = d$contrasts, lev = d$lev, na.action = d$na.action,
              patterns = length(d$first), weights = d$weights, x = d$X, ...)
  class(out) <- c(class, "biasReducedCategorical")
  out
}

# The model matrix of newdata, with its offsets (as the fit takes them, or
# NULL) in attribute "offset".
brCategoricalNewX <- function(object, newdata) {
  tt <- stats::delete.response(object$terms)
  mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  if (!is.null(cl <- attr(tt, "dataClasses")))
    stats::.checkMFClasses(cl, mf)
  X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  off <- brCategoricalNewOffset(object, mf, newdata)
  if (!is.null(object$offset) && is.null(off))
    off <- matrix(0, nrow(X), 1L)
  if (!is.null(off) && nrow(off) != nrow(X))
    stop(sprintf("the offset of 'newdata' has %d rows, not %d", nrow(off), nrow(X)),
         call. = FALSE)
  attr(X, "offset") <- if (!is.null(off))
    brCategoricalOffset(off, NCOL(object$offset), is.null(dim(object$offset)))
  X
}

brCategoricalPredict <- function(object, newdata, type, probsOf, linkOf) {
  type <- match.arg(type, c("probs", "class", "link"))
  if (is.null(newdata)) {
    P <- object$fitted.values
    if (type != "link") {
      if (type == "class")
        return(factor(object$lev[max.col(P, "first")], levels = object$lev))
      return(P)
    }
  }
  X <- if (is.null(newdata)) NULL else brCategoricalNewX(object, newdata)
  if (type == "link")
    return(linkOf(X))
  P <- probsOf(X)
  if (type == "class")
    return(factor(object$lev[max.col(P, "first")], levels = object$lev))
  P
}

#' @export
print.biasReducedCategorical <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Coefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  if (!is.null(x$zeta)) {
    cat("\nCut-points:\n")
    print.default(format(x$zeta, digits = digits), print.gap = 2L, quote = FALSE)
  }
  cat("\nLog-likelihood:", format(x$loglik, digits = digits + 2L), "on", x$rank, "parameters;",
      "AIC:", format(-2 * x$loglik + 2 * x$rank, digits = digits + 2L), "\n")
  cat("Type of estimator:", x$type, "\n")
  if (!x$converged)
    cat("The iteration did not converge in", x$iter, "iterations\n")
  invisible(x)
}

#' @export
summary.biasReducedCategorical <- function(object, ...) {
  est <- object$theta
  se <- sqrt(diag(object$vcov))
  z <- est / se
  tab <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  out <- list(call = object$call, coefficients = tab, loglik = object$loglik,
              rank = object$rank, type = object$type, iter = object$iter,
              converged = object$converged)
  class(out) <- "summary.biasReducedCategorical"
  out
}

#' @export
print.summary.biasReducedCategorical <- function(x, digits = max(3L, getOption("digits") - 3L),
                                                 ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Coefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA", ...)
  cat("\nLog-likelihood:", format(x$loglik, digits = digits + 2L), "on", x$rank, "parameters;",
      "AIC:", format(-2 * x$loglik + 2 * x$rank, digits = digits + 2L), "\n")
  cat(sprintf("Type of estimator: %s; %s in %d iterations\n", x$type,
              if (x$converged) "converged" else "not converged", x$iter))
  invisible(x)
}

#' @export
vcov.biasReducedCategorical <- function(object, complete = TRUE, ...) {
  if (complete)
    return(object$vcov)
  keep <- !is.na(object$theta)
  object$vcov[keep, keep, drop = FALSE]
}

#' @importFrom stats logLik
#' @export
logLik.biasReducedCategorical <- function(object, ...) {
  structure(object$loglik, df = object$rank, nobs = object$nobs, class = "logLik")
}

#' @importFrom stats nobs
#' @export
nobs.biasReducedCategorical <- function(object, ...) object$nobs

#' @importFrom stats fitted
#' @export
fitted.biasReducedCategorical <- function(object, ...) object$fitted.values

# The model frame's prior weights, checked: 1 for each of the n rows
# without any.
brFrameWeights <- function(mf, n) {
  w <- stats::model.weights(mf)
  if (is.null(w))
    return(rep(1, n))
  if (!is.numeric(w) || any(!is.finite(w)) || any(w < 0))
    stop("'weights' must be finite and non-negative", call. = FALSE)
  as.double(w)
}
