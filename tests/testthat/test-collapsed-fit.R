# Fits on the distinct covariate patterns against the same fits on every
# row, and the two native pieces behind them against plain R.

set.seed(20261223)
nc <- 240
cd <- data.frame(a = factor(sample(3, nc, replace = TRUE)), b = sample(4, nc, replace = TRUE) / 2)
cd$yb <- rbinom(nc, 1, plogis(-0.4 + 0.6 * cd$b - 0.5 * (cd$a == "2")))
cd$m <- sample(2:6, nc, replace = TRUE)
cd$s <- rbinom(nc, cd$m, pnorm(-0.3 + 0.3 * cd$b))
cd$t <- sample(c(1, 2, 4), nc, replace = TRUE)
cd$u <- runif(nc, 1, 3)
cd$yp <- rpois(nc, cd$t * exp(0.2 + 0.3 * cd$b - 0.2 * (cd$a == "3")))
cd$b2 <- 2 * cd$b

# binomial 0/1, proportions with weights and counts; Poisson without and with
# offsets, under the log link (offsets of a few values, or all distinct,
# which the patterns absorb) and the sqrt link (offsets split the patterns)
collapseCases <- list(
  bernoulli = list(yb ~ a + b, binomial(), NULL, 12L),
  proportions = list(s / m ~ a + b, binomial("probit"), quote(m), 12L),
  counts = list(cbind(s, m - s) ~ a * b, binomial("cloglog"), NULL, 12L),
  poisson = list(yp ~ a + b, poisson(), NULL, 12L),
  logOffset = list(yp ~ a + b + offset(log(t)), poisson(), NULL, 12L),
  logOffsetAllDistinct = list(yp ~ a + b + offset(log(u)), poisson(), NULL, 12L),
  sqrtOffset = list(yp ~ a + b + offset(sqrt(t)), poisson("sqrt"), NULL, 36L)
)

collapseFit <- function(cs, collapse, ...) {
  eval(as.call(c(list(quote(glm), cs[[1]], family = cs[[2]], data = quote(cd), weights = cs[[3]],
                      method = "biasReducedFit", collapse = collapse), list(...))))
}

# Everything a user reads off a fit, on the rows.
expectSameFit <- function(a, b, tol, info) {
  expect_identical(a$converged, b$converged, info = info)
  for (k in c("coefficients", "fitted.values", "linear.predictors", "residuals", "weights",
              "prior.weights", "y", "deviance", "aic", "null.deviance"))
    expect_equal(a[[k]], b[[k]], tolerance = tol, info = paste(info, k))
  # the effects take the first `rank` reflections alone, as qr.qty() does:
  # aliased columns' reflectors (of rounding noise) take no part
  expect_equal(a$effects, b$effects, tolerance = tol, info = paste(info, "effects"))
  off <- if (is.null(a$offset)) 0 else a$offset
  z <- sqrt(a$weights) * (a$linear.predictors - off + residuals(a, "working"))
  expect_equal(unname(a$effects), unname(qr.qty(a$qr, z[a$weights > 0])), tolerance = tol,
               info = paste(info, "effects as qr.qty"))
  for (k in c("df.residual", "df.null", "rank"))
    expect_identical(a[[k]], b[[k]], info = paste(info, k))
  expect_equal(summary(a)$coefficients, summary(b)$coefficients, tolerance = tol, info = info)
  expect_equal(vcov(a), vcov(b), tolerance = tol, info = info)
  for (type in c("deviance", "pearson", "working", "response"))
    expect_equal(residuals(a, type), residuals(b, type), tolerance = tol, info = paste(info, type))
  expect_equal(hatvalues(a), hatvalues(b), tolerance = tol, info = info)
  expect_equal(cooks.distance(a), cooks.distance(b), tolerance = tol, info = info)
  nd <- cd[c(1, 50, 200), ]
  expect_equal(predict(a, nd, type = "response", se.fit = TRUE),
               predict(b, nd, type = "response", se.fit = TRUE), tolerance = tol, info = info)
}

test_that("from a common start, the patterns' fit takes the rows' steps, for every type", {
  for (nm in names(collapseCases)) {
    cs <- collapseCases[[nm]]
    p <- ncol(model.matrix(cs[[1]], cd))
    for (type in c("mean", "median", "jeffreys", "correction", "ML")) {
      info <- paste(nm, type)
      a <- collapseFit(cs, TRUE, type = type, start = rep(0, p))
      b <- collapseFit(cs, FALSE, type = type, start = rep(0, p))
      expect_identical(a$patterns, cs[[4]], info = info)
      expect_null(b$patterns, info = info)
      expect_identical(a$iter, b$iter, info = info)
      expectSameFit(a, b, 1e-10, info)
    }
  }
})

test_that("from the default start, the patterns' fit is the rows' fit", {
  for (nm in names(collapseCases)) {
    cs <- collapseCases[[nm]]
    for (type in c("mean", "median")) {
      a <- collapseFit(cs, NA, type = type)
      b <- collapseFit(cs, FALSE, type = type)
      expect_identical(a$patterns, cs[[4]], info = nm)
      # the patterns start from the means of the rows' starting values, so
      # the paths differ by a step or two
      expect_lte(abs(a$iter - b$iter), 2L)
      # the working weights, and the QR and influence measures made of them,
      # are those of the last iteration (as glm.fit() returns them), one step
      # before the estimate: on different paths they agree to about the
      # convergence tolerance
      expectSameFit(a, b, 1e-6, paste(nm, type))
      expect_equal(coef(a), coef(b), tolerance = 1e-7, info = paste(nm, type))
    }
    # anova refits the smaller models with the same settings
    expect_equal(anova(a, test = "Chisq"), anova(b, test = "Chisq"), tolerance = 1e-8, info = nm)
  }
})

test_that("zero weights, aliased columns and given starting values give the rows' fit", {
  cs <- collapseCases$logOffset
  wt <- rep(1, nc)
  wt[cd$a == "1" & cd$b == 1] <- 0  # a whole pattern
  wt[1:7] <- 0
  a <- glm(yp ~ a + b + offset(log(t)), poisson, cd, weights = wt, method = "biasReducedFit")
  b <- update(a, collapse = FALSE)
  expect_identical(a$patterns, 12L)
  expectSameFit(a, b, 1e-8, "zero weights")
  a <- glm(yb ~ a + b, binomial, cd, weights = wt, method = "biasReducedFit")
  expectSameFit(a, update(a, collapse = FALSE), 1e-8, "zero weights, no offset")
  # offsets of 0, given or not, under a log link and another (glm() refits
  # the null model of a given offset from the fit's means: not compared)
  for (cs in collapseCases[c("poisson", "bernoulli")]) {
    a <- collapseFit(cs, TRUE)
    b <- collapseFit(cs, TRUE, offset = numeric(nc))
    for (k in c("coefficients", "linear.predictors", "fitted.values", "weights", "effects",
                "deviance", "aic"))
      expect_identical(a[[k]], b[[k]], info = k)
    expect_identical(a$qr$qr[], b$qr$qr[])
  }

  a <- glm(yb ~ a + b + b2, binomial, cd, method = "biasReducedFit", type = "median")
  b <- update(a, collapse = FALSE)
  expect_true(is.na(coef(a)[["b2"]]))
  suppressWarnings(expectSameFit(a, b, 1e-8, "aliased"))  # predict() warns of the rank

  eta <- collapseFit(cs, FALSE)$linear.predictors
  a <- collapseFit(cs, TRUE, etastart = eta)
  b <- collapseFit(cs, FALSE, etastart = eta)
  expectSameFit(a, b, 1e-8, "etastart")
  a <- collapseFit(collapseCases$bernoulli, TRUE, mustart = rep(0.5, nc))
  b <- collapseFit(collapseCases$bernoulli, FALSE, mustart = rep(0.5, nc))
  expectSameFit(a, b, 1e-8, "mustart")
})

test_that("fits collapse by default when the patterns are fewer than half the rows", {
  y <- rep(c(0, 1, 1, 0), 5)
  for (k in 9:10) {
    x <- rep(seq_len(k), length.out = 20)
    auto <- glm(y ~ x, binomial, method = "biasReducedFit")
    if (k == 9) expect_identical(auto$patterns, 9L) else expect_null(auto$patterns)
    expect_identical(glm(y ~ x, binomial, method = "biasReducedFit", collapse = TRUE)$patterns, k)
    expect_null(glm(y ~ x, binomial, method = "biasReducedFit", collapse = FALSE)$patterns)
    # other families have a dispersion that the patterns' totals do not give
    expect_null(glm(y ~ x, gaussian, method = "biasReducedFit")$patterns)
  }
  expect_output(print(glm(y ~ x, binomial, method = "biasReducedFit", collapse = TRUE)),
                "Fitted on the 10 distinct covariate patterns of the 20 rows")
  expect_error(glm(y ~ x, gaussian, method = "biasReducedFit", collapse = TRUE),
               "'collapse = TRUE' needs the binomial or poisson family")
  for (bad in list("yes", c(TRUE, FALSE), NULL, 1))
    expect_error(glm(y ~ x, binomial, method = "biasReducedFit", control = list(collapse = bad)),
                 "'collapse' must be TRUE, FALSE or NA")
})

test_that("the patterns' QR is the rows' QR as qr() gives it", {
  ns <- asNamespace("Brolvane")
  set.seed(11)
  shapes <- list(c(G = 7, p = 4, m = 300), c(G = 1, p = 1, m = 5), c(G = 3, p = 3, m = 3),
                 c(G = 5, p = 2, m = 6), c(G = 40, p = 6, m = 90))
  for (sh in shapes) {
    Xg <- matrix(rnorm(sh[["G"]] * sh[["p"]]), sh[["G"]], dimnames = list(NULL, letters[seq_len(sh[["p"]])]))
    g <- c(seq_len(sh[["G"]]), sample(sh[["G"]], sh[["m"]] - sh[["G"]], replace = TRUE))[seq_len(sh[["m"]])]
    g <- sample(g)
    cf <- runif(sh[["m"]], 0.1, 2)
    cf[sample(sh[["m"]], 1)] <- 0
    z <- rnorm(sh[["m"]])
    got <- .Call(ns$.native$groupedQR, Xg, g, cf, z)
    want <- qr(cf * Xg[g, , drop = FALSE])
    info <- paste(sh, collapse = " ")
    expect_equal(got$qr, want$qr, tolerance = 1e-12, info = info)
    expect_equal(got$qraux, want$qraux, tolerance = 1e-12, info = info)
    expect_equal(got$effects, qr.qty(want, z), tolerance = 1e-12, info = info)
  }
  expect_error(.Call(ns$.native$groupedQR, Xg, c(g, 99L), c(cf, 1), c(z, 1)),
               "'g' must hold pattern numbers")
  expect_error(.Call(ns$.native$groupedQR, Xg, g[1:2], cf[1:2], z[1:2]), "at least as many rows")
})

test_that("a collapsed fit's QR and effects are written out only when read whole", {
  deferred <- function(v) .Call(asNamespace("Brolvane")$.native$brDeferred, v)
  fit <- collapseFit(collapseCases$logOffset, TRUE)
  # what summary(), vcov(), predict() and anova() read leaves them deferred
  invisible(list(summary(fit), vcov(fit), predict(fit, cd[1:3, ], se.fit = TRUE),
                 anova(fit, test = "Chisq"), dim(fit$qr$qr), length(fit$effects),
                 names(fit$effects)))
  # and so does reading them one value at a time, here against qr() of the
  # weighted rows
  q1 <- fit$qr$qr[seq_len(nc), ]
  e1 <- fit$effects[seq_len(nc)]
  expect_true(deferred(fit$qr$qr))
  expect_true(deferred(fit$effects))
  want <- qr(unname(sqrt(fit$weights) * model.matrix(fit)[, ]))
  expect_equal(unname(q1), want$qr, tolerance = 1e-12)
  expect_identical(colnames(q1), names(coef(fit)))
  z <- sqrt(fit$weights) * (fit$linear.predictors - log(cd$t) + residuals(fit, "working"))
  expect_equal(unname(e1), qr.qty(want, unname(z)), tolerance = 1e-12)
  expect_identical(names(e1), c(names(coef(fit)), rep("", nc - 4)))
  # the effects' names too, here and on the rows
  rows <- collapseFit(collapseCases$logOffset, FALSE)
  expect_true(deferred(names(fit$effects)))
  expect_true(deferred(names(rows$effects)))
  expect_identical(names(rows$effects), names(e1))
  nm <- names(rows$effects)
  nm[nc] <- "last"
  expect_identical(names(rows$effects), names(e1))
  # written out for what reads them whole, to the same values bit for bit
  expect_equal(unname(hatvalues(fit)), rowSums(qr.Q(want)^2), tolerance = 1e-10)
  expect_false(deferred(fit$qr$qr))
  expect_true(deferred(fit$effects))
  expect_identical(fit$qr$qr + 0, q1)
  expect_identical(fit$effects + 0, e1)
  expect_false(deferred(fit$effects))
  # a changed copy leaves the fit as it was; a serialised one holds the values
  fit <- collapseFit(collapseCases$logOffset, TRUE)
  e2 <- fit$effects
  e2[2] <- 0
  expect_identical(fit$effects[seq_len(nc)], e1)
  back <- unserialize(serialize(collapseFit(collapseCases$logOffset, TRUE), NULL))
  expect_identical(back$qr$qr, q1)
  expect_identical(back$effects, e1)
})

test_that("a collapsed fit's vectors of the rows are written out only when read whole", {
  deferred <- function(v) .Call(asNamespace("Brolvane")$.native$brDeferred, v)
  rowVectors <- c("fitted.values", "linear.predictors", "residuals", "weights")
  # without offsets; with them each row has its own linear predictor
  # (family, y, weights, start)
  cases <- list(list(binomial(), cd$yb, NULL, NULL),
                list(binomial("cloglog"), cd$s / cd$m, cd$m, NULL),
                list(poisson(), cd$yp, NULL, NULL), list(poisson("sqrt"), cd$yp, cd$t, NULL),
                list(binomial("log"), cd$yb, NULL, c(-1, 0, 0, 0)))
  for (cs in cases) {
    fam <- cs[[1]]
    info <- paste(fam$family, fam$link)
    fit <- do.call(glm, list(yy ~ a + b, family = fam, data = transform(cd, yy = cs[[2]]),
                             weights = cs[[3]], start = cs[[4]], method = "biasReducedFit"))
    expect_true(all(vapply(fit[rowVectors], deferred, TRUE)), info = info)
    # each row's mean and residual as the family computes them from its
    # linear predictor, read a value at a time
    eta <- fit$linear.predictors
    mu <- vapply(seq_len(nc), function(i) fit$fitted.values[i], 0)
    expect_identical(mu, unname(fam$linkinv(eta[seq_len(nc)])), info = info)
    expect_identical(fit$residuals[seq_len(nc)], (fit$y - mu) / fam$mu.eta(eta[seq_len(nc)]),
                     info = info)
    expect_identical(names(fit$residuals), rownames(cd), info = info)
    # what reads a few values or sums them leaves them deferred, and so
    # does a changed copy, or one given names
    named <- fit$fitted.values
    names(named) <- NULL
    copy <- fit$linear.predictors
    copy[1] <- 99
    pick <- c(3, 1, nc)
    invisible(list(predict(fit, cd[1:3, ]), sum(fit$weights), fit$weights[pick],
                   named[2]))
    expect_true(all(vapply(fit[rowVectors], deferred, TRUE)), info = info)
    expect_identical(named[[2]], fit$fitted.values[[2]], info = info)
    expect_identical(copy[-1], eta[-1], info = info)
    expect_identical(fit$linear.predictors[[1]], eta[[1]], info = info)
    # written out once where read whole (summary(), and so vcov() and
    # predict()'s standard errors, read the means through the deviance
    # residuals), to the values read one at a time; a
    # serialised fit holds the values
    w1 <- vapply(seq_len(nc), function(i) fit$weights[[i]], 0)
    expect_identical(sum(fit$weights), sum(w1), info = info)
    invisible(summary(fit))
    expect_false(deferred(fit$fitted.values), info = info)
    back <- unserialize(serialize(fit, NULL))
    for (k in rowVectors)
      expect_identical(unname(back[[k]]), vapply(seq_len(nc), function(i) fit[[k]][[i]], 0),
                       info = paste(info, k))
    expect_identical(unname(back$weights), w1, info = info)
  }
  # prior weights not given are 1s, written out when read whole; the fit is
  # the one with them given
  X <- model.matrix(~ a + b, cd)
  fit <- biasReducedFit(X, cd$yb, family = binomial())
  expect_true(deferred(fit$prior.weights))
  expect_identical(sum(fit$prior.weights), as.double(nc))
  given <- biasReducedFit(X, cd$yb, weights = rep(1, nc), family = binomial())
  for (k in c(rowVectors, "coefficients", "deviance", "aic", "null.deviance", "effects"))
    expect_identical(fit[[k]], given[[k]], info = k)
  expect_identical(fit$qr$qr + 0, given$qr$qr + 0)
  expect_identical(unname(fit$prior.weights), rep(1, nc))
  expect_false(deferred(fit$prior.weights))
  # an integer response is read as it is: a binomial fit's y is its
  # doubles, written out when read whole, a Poisson fit's stays integer
  for (fam in list(binomial(), poisson())) {
    yi <- if (fam$family == "binomial") as.integer(cd$yb) else as.integer(cd$yp)
    fi <- biasReducedFit(X, yi, family = fam)
    fd <- biasReducedFit(X, as.double(yi), family = fam)
    expect_identical(deferred(fi$y), fam$family == "binomial", info = fam$family)
    expect_identical(fi$y, if (fam$family == "binomial") as.double(yi) else yi, info = fam$family)
    for (k in c(rowVectors, "coefficients", "deviance", "aic", "null.deviance", "effects"))
      expect_identical(fi[[k]], fd[[k]], info = paste(fam$family, k))
  }
  # a binomial initialize of one's own leaves y as it is, as in glm.fit()
  own <- binomial()
  own$initialize <- expression({
    n <- rep.int(1, nobs)
    mustart <- (weights * y + 0.5) / (weights + 1)
  })
  yi <- as.integer(cd$yb)
  for (collapse in c(TRUE, FALSE))
    expect_identical(biasReducedFit(X, yi, family = own, control = list(collapse = collapse))$y,
                     glm.fit(X, yi, family = own)$y, info = collapse)
  # an offset gives each row its own linear predictor, which the fit writes
  fit <- collapseFit(collapseCases$logOffset, TRUE)
  expect_false(any(vapply(fit[rowVectors], deferred, TRUE)))
  # every method on them
  for (nm in c("bernoulli", "poisson"))
    expectSameFit(collapseFit(collapseCases[[nm]], TRUE), collapseFit(collapseCases[[nm]], FALSE),
                  1e-6, nm)
})

test_that("a collapsed fit's QR and effects outlive the package's unload", {
  expectChildSays(c(
    "library(Brolvane)",
    "y <- rep(c(0, 1, 1, 0, 1), 8); x <- rep(1:4, 10)",
    "fit <- glm(y ~ x, binomial, method = 'biasReducedFit', collapse = TRUE)",
    "q <- fit$qr$qr; e <- fit$effects; want <- list(q[1:3, ], e[1:3])",
    "unloadNamespace('Brolvane')",
    "stopifnot('Brolvane' %in% names(getLoadedDLLs()), identical(list(q[1:3, ], e[1:3]), want))",
    "library(Brolvane)",
    "stopifnot(identical(list(q[1:3, ], e[1:3]), want), length(hatvalues(fit)) == 40L)",
    "cat('kept')"), "kept")
})

test_that("pattern totals: weighted means, and log-link offsets that cannot overflow", {
  ns <- asNamespace("Brolvane")
  g <- c(1L, 2L, 1L, 3L, 2L)
  w <- c(1, 2, 3, 0, 0)
  y <- c(1, 4, 0, 7, 9)
  tot <- .Call(ns$.native$patternTotals, g, 3L, w, y, c(800, 0, 801, -5, 3), NULL)
  expect_identical(tot$first, c(1L, 2L, 4L))
  expect_identical(tot$weights, c(4, 2, 0))
  expect_equal(tot$y, c(1 / 4, 4, 0))
  # log((e^800 + 3 e^801) / 4), and the first row's offset for a weight of 0
  expect_equal(tot$offset, c(800 + log((1 + 3 * exp(1)) / 4), 0, -5))
  expect_null(.Call(ns$.native$patternTotals, g, 3L, w, y, NULL, NULL)$offset)
  # weights NULL are 1s; an integer y is read as doubles
  codes <- ns$brFamily(poisson())$codes
  expect_identical(.Call(ns$.native$patternTotals, g, 3L, w, as.integer(y), NULL, codes),
                   .Call(ns$.native$patternTotals, g, 3L, w, y, NULL, codes))
  expect_identical(.Call(ns$.native$patternTotals, g, 3L, NULL, y, o <- c(800, 0, 801, -5, 3), codes),
                   .Call(ns$.native$patternTotals, g, 3L, rep(1, 5), y, o, codes))
  expect_error(.Call(ns$.native$patternTotals, g, 2L, w, y, NULL, NULL), "from 1 to 'G'")
  expect_error(.Call(ns$.native$patternTotals, g, 4L, w, y, NULL, NULL), "every pattern number")
  # without g, one pattern of every row: the totals of g = 1
  o <- c(800, 0, 801, -5, 3)
  expect_identical(.Call(ns$.native$patternTotals, NULL, 1L, w, y, o, NULL),
                   .Call(ns$.native$patternTotals, rep(1L, 5), 1L, w, y, o, NULL))
  expect_error(.Call(ns$.native$patternTotals, NULL, 2L, w, y, NULL, NULL), "only for one pattern")
})

test_that("pattern totals of the means: the family's inverse link, row by row", {
  ns <- asNamespace("Brolvane")
  g <- c(1L, 2L, 1L, 3L, 2L, 1L)
  w <- c(1, 2, 3, 0, 0.5, 2)
  eta <- c(-40, 0.3, 35, 2, -1.2, 0.7)
  fams <- list(binomial(), binomial("probit"), binomial("cauchit"), binomial("cloglog"),
               binomial("log"), poisson(), poisson("sqrt"), poisson("identity"))
  for (f in fams) {
    e <- if (f$link %in% c("log", "sqrt", "identity")) abs(eta) / 10 else eta
    codes <- ns$brFamily(f)$codes
    info <- paste(f$family, f$link)
    # as the rows' means from R's linkinv would add up
    want <- .Call(ns$.native$patternTotals, g, 3L, w, f$linkinv(e), NULL, NULL)
    expect_identical(.Call(ns$.native$patternMeanTotals, g, 3L, w, e, codes), want, info = info)
    expect_equal(.Call(ns$.native$patternMeanTotals, NULL, 1L, w, e, codes)$y,
                 sum(w * f$linkinv(e)) / sum(w), tolerance = 1e-14, info = info)
  }
  expect_error(.Call(ns$.native$patternMeanTotals, g, 3L, w, eta, 1L), "'codes'")
})

test_that("pattern totals of the starting means: as the family's initialize makes them", {
  ns <- asNamespace("Brolvane")
  # pattern 3 has no weight: its first row's start
  g <- c(1L, 2L, 1L, 3L, 2L, 1L, 3L)
  weights <- c(1, 2, 3, 0, 4, 2, 0)
  for (f in list(binomial(), poisson("sqrt"))) {
    y <- if (f$family == "binomial") c(1, 0.5, 0, 0, 1, 1, 0) else c(3, 0, 1, 7, 2, 0, 4)
    nobs <- length(y)
    family <- f
    eval(f$initialize)
    want <- .Call(ns$.native$patternTotals, g, 3L, weights, mustart, NULL, NULL)$y
    want[3] <- mustart[4]
    got <- .Call(ns$.native$patternTotals, g, 3L, weights, y, NULL, ns$brFamily(f)$codes)
    expect_identical(got$start, want, info = f$family)
    expect_identical(got[1:4], .Call(ns$.native$patternTotals, g, 3L, weights, y, NULL, NULL)[1:4],
                     info = f$family)
  }
  expect_error(.Call(ns$.native$patternTotals, g, 3L, weights, y, NULL, ns$brFamily(gaussian())$codes),
               "binomial or Poisson")
})

test_that("null models of one pattern have the closed-form mean-adjusted intercept", {
  # one pattern of total weight W and mean response ybar has leverage 1: the
  # logistic adjusted score W (ybar - mu) + (1/2 - mu) gives mu = (W ybar +
  # 1/2) / (W + 1); the Poisson one, W (ybar - mu) + 1/2 with mu the rate
  # times the pattern's mean exposure, mu = ybar + 1 / (2 W)
  set.seed(31)
  n <- 80
  d <- data.frame(x = rnorm(n), w = sample(1:3, n, TRUE), o = runif(n, -0.5, 0.5))
  d$yb <- rbinom(n, 1, plogis(0.4 + d$x))
  d$yp <- rpois(n, exp(0.3 + 0.2 * d$x + d$o))
  for (collapse in c(NA, FALSE)) {
    fb <- glm(yb ~ x, binomial, d, weights = w, method = "biasReducedFit", collapse = collapse)
    W <- sum(d$w)
    mu <- (sum(d$w * d$yb) + 1 / 2) / (W + 1)
    expect_equal(fb$null.deviance, sum(binomial()$dev.resids(d$yb, rep(mu, n), d$w)),
                 tolerance = 1e-9)
    fp <- glm(yp ~ x + offset(o), poisson, d, weights = w, method = "biasReducedFit",
              collapse = collapse)
    # the rate: mu / mean exposure, the pattern's offset being log(sum w e^o / W)
    rate <- (sum(d$w * d$yp) / W + 1 / (2 * W)) / (sum(d$w * exp(d$o)) / W)
    expect_equal(fp$null.deviance, sum(poisson()$dev.resids(d$yp, rate * exp(d$o), d$w)),
                 tolerance = 1e-9)
  }
})

test_that("the glm object's rows from the patterns, in one call, against plain R", {
  ns <- asNamespace("Brolvane")
  set.seed(41)
  G <- 6
  Xg <- cbind("(Intercept)" = 1, x = rnorm(G), z = runif(G))
  n <- 200
  g <- sample(c(seq_len(G), sample(G, n - G, TRUE)))
  wt <- sample(c(1, 2, 0.5), n, TRUE)
  etag <- drop(Xg %*% c(-0.3, 0.8, 0.4))
  ratio <- runif(G, 0.1, 0.3)
  cases <- list(
    logit = list(binomial(), rbinom(n, 1, 0.4), rep(0, n), NULL),
    probit = list(binomial("probit"), rbinom(n, 1, 0.6), rep(0.2, n), NULL),
    poissonLog = list(poisson(), rpois(n, 2), log(runif(n, 1, 3)), runif(G, -1, 1)),
    poissonSqrt = list(poisson("sqrt"), rpois(n, 2), rep(0.5, n), NULL),
    # without offsets (the rows' vectors deferred), rows of weight 1 and
    # response 0 or 1 among others
    logitNone = list(binomial(), replace(rbinom(n, 1, 0.4), 1:20 * 7, 0.5), NULL, NULL),
    poissonLogNone = list(poisson(), rpois(n, 1), NULL, numeric(G)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    f <- cs[[1]]
    y <- as.double(cs[[2]])
    off <- cs[[3]]
    o <- if (is.null(off)) 0 else off
    po <- cs[[4]]
    eg <- if (f$link == "sqrt") abs(etag) + 1 else etag
    got <- .Call(ns$.native$glmPatternObject, Xg, g, eg, off, y, wt, wt, ns$brFamily(f)$codes,
                 ratio, po, is.null(po), 0.1, colnames(Xg)[1:2])
    eta <- o + eg[g]
    mu <- f$linkinv(eta)
    w <- wt * (if (is.null(po)) 1 else exp(o - po[g])) * ratio[g]
    z <- sqrt(w) * (eta - o + (y - mu) / f$mu.eta(eta))
    want <- qr(sqrt(w) * Xg[g, ])
    info <- nm
    expect_identical(got$eta, eta, info = info)
    expect_equal(got$mu, mu, tolerance = 1e-14, info = info)
    expect_equal(got$residuals, (y - mu) / f$mu.eta(eta), tolerance = 1e-13, info = info)
    expect_equal(got$deviance, sum(f$dev.resids(y, mu, wt)), tolerance = 1e-12, info = info)
    expect_equal(got$aic, f$aic(y, wt, mu, wt, got$deviance), tolerance = 1e-12, info = info)
    expect_equal(got$null.deviance, sum(f$dev.resids(y, f$linkinv(o + 0.1), wt)),
                 tolerance = 1e-12, info = info)
    expect_equal(got$w, w, tolerance = 1e-15, info = info)
    expect_equal(got$qr, want$qr, tolerance = 1e-12, info = info)
    expect_equal(got$qraux, want$qraux, tolerance = 1e-12, info = info)
    expect_equal(unname(got$effects), qr.qty(want, z), tolerance = 1e-12, info = info)
    expect_identical(names(got$effects), c("(Intercept)", "x", rep("", n - 2)), info = info)
    # the same QR as groupedQR() gives it from the weights and working response
    expect_identical(.Call(ns$.native$groupedQR, Xg, g, sqrt(w), z)[c("qr", "qraux")],
                     got[c("qr", "qraux")], info = info)
  }
  codes <- ns$brFamily(binomial())$codes
  y <- as.double(rbinom(n, 1, 0.5))
  # weights and trials NULL are 1s, with offsets or without
  for (off in list(NULL, rep(0.5, n))) {
    ones <- .Call(ns$.native$glmPatternObject, Xg, g, etag, off, y, rep(1, n), rep(1, n), codes,
                  ratio, NULL, TRUE, 0.1, NULL)
    expect_identical(.Call(ns$.native$glmPatternObject, Xg, g, etag, off, y, NULL, NULL, codes,
                           ratio, NULL, TRUE, 0.1, NULL), ones, info = length(off))
  }
  args <- list(Xg, g, etag, rep(0, n), y, wt, wt, codes, ratio, NULL, TRUE, NULL, NULL)
  expect_null(do.call(.Call, c(list(ns$.native$glmPatternObject), args))$null.deviance)
  # fewer rows than columns, and a QR that is not finite: NULL, for R to take over
  short <- args
  short[2:7] <- list(g[1:2], etag, c(0, 0), y[1:2], wt[1:2], wt[1:2])
  expect_null(do.call(.Call, c(list(ns$.native$glmPatternObject), short)))
  huge <- args
  huge[[9]] <- replace(ratio, 1, Inf)
  expect_null(do.call(.Call, c(list(ns$.native$glmPatternObject), huge)))
  bad <- args
  bad[[2]] <- replace(g, 5L, as.integer(G) + 1L)
  expect_error(do.call(.Call, c(list(ns$.native$glmPatternObject), bad)), "'g' must number")
  bad <- args
  bad[[9]] <- ratio[-1]
  expect_error(do.call(.Call, c(list(ns$.native$glmPatternObject), bad)), "'ratio'")
})
