# Fits of a table in SQLite against the same fit of the rows in memory.

sqliteTable <- function(d, name = "rows") {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, name, d)
  con
}

test_that("a table's fit in the database is the fit of its rows in memory", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  set.seed(31)
  n <- 3000
  d <- data.frame(dose = sample(c("low", "mid", "high"), n, TRUE), site = sample(1:4, n, TRUE),
                  arm = sample(c("a", "b"), n, TRUE), t = sample(c(1, 2, 5), n, TRUE),
                  w = sample(1:3, n, TRUE))
  d$event <- rbinom(n, 1, plogis(-2 + (d$dose == "high") + 0.2 * d$site))
  d$count <- rpois(n, d$t * exp(-1 + 0.3 * (d$arm == "b")))
  d$k <- rbinom(n, d$w, 0.3)
  d$prop <- d$k / d$w
  con <- sqliteTable(d)
  on.exit(DBI::dbDisconnect(con))
  cases <- list(
    list(f = event ~ dose + site, family = binomial(), weights = NULL),
    list(f = event ~ dose * arm, family = binomial("probit"), weights = NULL),
    list(f = prop ~ dose + site, family = binomial(), weights = "w"),
    list(f = count ~ arm + dose + offset(log(t)), family = poisson(), weights = NULL),
    list(f = count ~ arm + site, family = poisson(), weights = "w"))
  for (cs in cases) {
    for (type in c("mean", "median", "ML")) {
      info <- paste(deparse(cs$f), cs$family$link, type)
      db <- biasReducedDB(cs$f, cs$family, con, "rows", weights = cs$weights, type = type)
      mem <- if (is.null(cs$weights))
        glm(cs$f, cs$family, d, method = "biasReducedFit", type = type)
      else glm(cs$f, cs$family, d, weights = d[[cs$weights]], method = "biasReducedFit",
               type = type)
      expect_equal(coef(db), coef(mem), tolerance = 1e-8, info = info)
      expect_equal(sqrt(diag(vcov(db))), sqrt(diag(vcov(mem))), tolerance = 1e-8, info = info)
      for (f in list(deviance, AIC, BIC, nobs, df.residual, function(m) m$null.deviance,
                     function(m) m$df.null))
        expect_equal(f(db), f(mem), tolerance = 1e-8, info = info)
      expect_equal(as.numeric(logLik(db)), as.numeric(logLik(mem)), tolerance = 1e-8)
      expect_equal(db$rows, n)
      nd <- d[1:5, ]
      expect_equal(predict(db, nd), predict(mem, nd), tolerance = 1e-8, info = info)
    }
  }
  # the intervals of the rows, too
  db <- biasReducedDB(event ~ dose + site, binomial, con, "rows")
  mem <- glm(event ~ dose + site, binomial, d, method = "biasReducedFit")
  expect_equal(confint(db, "site"), confint(mem, "site"), tolerance = 1e-6)
  expect_lt(db$combinations, 30)
  expect_match(db$sql[["groups"]], "GROUP BY")
})

test_that("on SQLite, groups by codes and of the rows the sample missed give the rows' fit", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  set.seed(41)
  n <- 20000
  d <- data.frame(dose = sample(c("low", "mid", "o'high"), n, TRUE), site = sample(1:4, n, TRUE),
                  arm = sample(c("a", "b"), n, TRUE), t = sample(c(0.5, 1, 2.25), n, TRUE),
                  w = sample(1:3, n, TRUE))
  # the sample takes every fifth rowid from the first of these 20000 (or,
  # from a view, the first 4096 rows): values and NULLs at rows it skips
  d$dose[c(2, 3, 15002)] <- "rare"
  d$t[c(4, 13)] <- 1 / 3
  d$t[17003] <- 3
  d$site[12004] <- 7L
  d$site[5] <- NA
  d$dose[8] <- NA
  d$count <- rpois(n, d$t * exp(-1 + 0.3 * (d$arm == "b") + 0.5 * (d$dose %in% "rare")))
  d$event <- rbinom(n, 1, plogis(-1 + (d$dose %in% "mid")))
  d$k <- rbinom(n, d$w, 0.3)
  d$prop <- d$k / d$w
  d$many <- sprintf("m%03d", sample(300, n, TRUE))
  con <- sqliteTable(d)
  on.exit(DBI::dbDisconnect(con))
  DBI::dbExecute(con, "CREATE VIEW v AS SELECT * FROM rows")
  DBI::dbExecute(con, "CREATE TABLE sorted AS SELECT * FROM rows ORDER BY dose, t")
  DBI::dbExecute(con, paste("CREATE TABLE norowid (i INTEGER PRIMARY KEY, dose TEXT, site INTEGER,",
                            "arm TEXT, t REAL, w INTEGER, count INTEGER, event INTEGER, prop REAL,",
                            "many TEXT) WITHOUT ROWID"))
  DBI::dbExecute(con, paste("INSERT INTO norowid SELECT rowid, dose, site, arm, t, w, count,",
                            "event, prop, many FROM rows"))
  DBI::dbWriteTable(con, "shadow", cbind(d, rowid = rev(seq_len(n))))
  tables <- list(rows = "rowid IN", v = "LIMIT 4096", sorted = "rowid IN", norowid = "LIMIT 4096",
                 shadow = "_rowid_ IN")
  cases <- list(
    list(f = count ~ arm + dose + offset(log(t)), family = poisson(), weights = NULL),
    list(f = prop ~ dose + site, family = binomial(), weights = "w"),
    list(f = event ~ dose * arm + site, family = binomial("cloglog"), weights = NULL))
  for (cs in cases) {
    vars <- c(all.vars(cs$f), cs$weights)
    full <- stats::complete.cases(d[vars])
    mem <- glm(cs$f, cs$family, d, weights = if (!is.null(cs$weights)) d[[cs$weights]],
               method = "biasReducedFit")
    for (tb in names(tables)) {
      info <- paste(deparse(cs$f), tb)
      expect_message(db <- biasReducedDB(cs$f, cs$family, con, tb, weights = cs$weights,
                                         method = "groups"),
                     sprintf("%d rows? with NULL", sum(!full)), info = info)
      expect_match(db$sql[["sample"]], tables[[tb]], info = info)
      expect_match(db$sql[["groups"]], "AS `.key`", info = info)
      # the sorted table's rows in the sample are others
      if (tb != "sorted")
        expect_match(db$sql[["rest"]], "IS NULL GROUP BY", info = info)
      expect_equal(coef(db), coef(mem), tolerance = 1e-8, info = info)
      expect_equal(sqrt(diag(vcov(db))), sqrt(diag(vcov(mem))), tolerance = 1e-8, info = info)
      expect_equal(c(deviance(db), AIC(db), db$null.deviance, nobs(db), df.residual(db)),
                   c(deviance(mem), AIC(mem), mem$null.deviance, nobs(mem), df.residual(mem)),
                   tolerance = 1e-8, info = info)
      expect_equal(c(db$omitted, db$rows), c(sum(!full), sum(full)), info = info)
      expect_equal(db$combinations, nrow(unique(d[full, vars])), info = info)
    }
  }
  # with every value in the sample there is no second query; a column of
  # many levels would take more comparisons than the sort saves
  db <- biasReducedDB(event ~ arm, binomial, con, "rows")
  expect_named(db$sql, c("sample", "groups"))
  expect_equal(coef(db), coef(glm(event ~ arm, binomial, d, method = "biasReducedFit")),
               tolerance = 1e-8)
  db <- biasReducedDB(event ~ many, binomial, con, "rows")
  expect_named(db$sql, c("sample", "groups"))
  expect_false(grepl(".key", db$sql[["groups"]], fixed = TRUE))
  expect_equal(coef(db), coef(glm(event ~ many, binomial, d, method = "biasReducedFit")),
               tolerance = 1e-8)
})

test_that("text in a column of SQLite's NOCASE collation keeps R's levels on every path", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  set.seed(5)
  n <- 3000
  d <- data.frame(y = rbinom(n, 1, 0.4), a = sample(c("a", "A", "b", "B", "c"), n, TRUE),
                  b = sample(1:4, n, TRUE))
  d$y[d$a == "A"] <- rbinom(sum(d$a == "A"), 1, 0.8)
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbExecute(con, "CREATE TABLE nc (y INTEGER, a TEXT COLLATE NOCASE, b INTEGER)")
  DBI::dbAppendTable(con, "nc", d)
  mem <- glm(y ~ a + b, binomial, d, method = "biasReducedFit")
  # (the column's own collation would merge "a" with "A" and "b" with "B")
  for (m in c("groups", "chunks", "pushdown")) {
    db <- biasReducedDB(y ~ a + b, binomial, con, "nc", method = m)
    expect_equal(coef(db), coef(mem), tolerance = 1e-8, info = m)
    expect_equal(deviance(db), deviance(mem), tolerance = 1e-8, info = m)
  }
})

test_that("the GROUP BY query leaves the connection's sorter setting as it was", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  set.seed(5)
  d <- data.frame(g = sample(c("u", "v", "w"), 300, TRUE), y = rbinom(300, 1, 0.4),
                  s = "text")
  con <- sqliteTable(d)
  on.exit(DBI::dbDisconnect(con))
  DBI::dbExecute(con, "CREATE VIEW v AS SELECT * FROM rows")
  threads <- function() DBI::dbGetQuery(con, "PRAGMA threads")[[1L]]
  for (setting in c(0L, 2L, 6L)) {
    DBI::dbExecute(con, sprintf("PRAGMA threads = %d", setting))
    db <- biasReducedDB(y ~ g, binomial, con, "rows", method = "groups")
    expect_equal(coef(db), coef(glm(y ~ g, binomial, d, method = "biasReducedFit")),
                 tolerance = 1e-8)
    expect_equal(threads(), setting)
    # also when the fit stops with an error after the query
    expect_error(biasReducedDB(s ~ g, binomial, con, "rows", method = "groups"),
                 "response 's' must be a numeric")
    expect_equal(threads(), setting)
    # and from a view, whose sample by rowid fails and is taken again
    db <- biasReducedDB(y ~ g, binomial, con, "v", method = "groups")
    expect_match(db$sql[["sample"]], "LIMIT")
    expect_equal(threads(), setting)
  }
})

test_that("NULL rows are left out with a message; bad input is named", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  set.seed(2)
  d <- data.frame(g = sample(c("u", "v"), 200, TRUE), x = sample(1:3, 200, TRUE))
  d$y <- rbinom(200, 1, 0.4)
  d$g[c(3, 9)] <- NA
  d$x[9] <- NA
  d$s <- letters[1:2]
  con <- sqliteTable(d)
  on.exit(DBI::dbDisconnect(con))
  expect_message(db <- biasReducedDB(y ~ g + x, binomial, con, "rows"),
                 "2 rows with NULL in a used column left out")
  mem <- glm(y ~ g + x, binomial, d, method = "biasReducedFit")
  expect_equal(coef(db), coef(mem), tolerance = 1e-8)
  expect_equal(nobs(db), 198)
  DBI::dbWriteTable(con, "empty", d[0, ])
  cases <- list(
    list(quote(biasReducedDB(y ~ z, binomial, con, "rows")), "column 'z' not in table 'rows'"),
    list(quote(biasReducedDB(y ~ x, binomial, con, "nothing")), "no table 'nothing'"),
    list(quote(biasReducedDB(y ~ x, gaussian, con, "rows", method = "groups")),
         "'family' must be binomial or poisson for method = \"groups\""),
    list(quote(biasReducedDB(s ~ x, binomial, con, "rows")), "response 's' must be a numeric"),
    list(quote(biasReducedDB(y ~ x, binomial, con, "empty")), "no rows without NULL"),
    list(quote(biasReducedDB(y ~ x, binomial, "con", "rows")), "'con' must be a valid DBI"),
    list(quote(biasReducedDB(y ~ x, binomial, con, "rows", weights = 2)), "'weights' must be NULL"),
    list(quote(biasReducedDB(y ~ ., binomial, con, "rows")), "'formula' must name its columns"),
    list(quote(biasReducedDB(cbind(y, 1 - y) ~ x, binomial, con, "rows")),
         "response must be one column"),
    list(quote(anova(db)), "anova\\(\\) of a fit in a database is not available"),
    list(quote(drop1(db)), "drop1\\(\\) of a fit in a database"))
  for (cs in cases)
    expect_error(suppressMessages(eval(cs[[1]])), cs[[2]], info = deparse(cs[[1]]))
})

# 500 rows with continuous covariates, a text column and a response for
# every family, in a table written here
continuousRows <- function(n = 500, seed = 11) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = runif(n), g = sample(c("lo", "mid", "hi"), n, TRUE),
                  t = runif(n, 1, 3), w = sample(1:3, n, TRUE))
  lp <- 0.3 + 0.4 * d$x - 0.5 * d$z + 0.3 * (d$g == "hi")
  d$b <- rbinom(n, 1, plogis(lp))
  d$k <- rbinom(n, d$w, plogis(lp)) / d$w
  d$cnt <- rpois(n, d$t * exp(lp))
  d$yn <- lp + rnorm(n)
  d$yg <- rgamma(n, shape = 4, scale = exp(lp) / 4)
  d$yi <- exp(lp) * rgamma(n, 6) / 6
  d
}

test_that("a chunked fit of a table is the fit of its rows in memory, for each family and type", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  d <- continuousRows()
  con <- sqliteTable(d)
  on.exit(DBI::dbDisconnect(con))
  cases <- list(
    list(f = b ~ x + z + g, family = binomial()),
    list(f = b ~ x * g, family = binomial("cloglog")),
    list(f = k ~ x + z, family = binomial("probit"), weights = "w"),
    list(f = cnt ~ x + g + offset(log(t)), family = poisson()),
    list(f = cnt ~ x + z, family = poisson("sqrt"), weights = "w"),
    list(f = yn ~ x + z + g, family = gaussian()),
    list(f = yn ~ x + g, family = gaussian(), weights = "w"),
    list(f = yg ~ x + z, family = Gamma("log")),
    list(f = yg ~ x + g, family = Gamma("inverse"), weights = "w"),
    list(f = yi ~ x + z, family = inverse.gaussian("log")))
  types <- c("mean", "median", "ML", "jeffreys")
  nd <- d[c(2, 40, 333), ]
  # the fit in memory takes its standard errors at its last iterate, which
  # is within epsilon (in standard errors) of the estimate: a smaller
  # epsilon for both
  # the engine computes every link here but the probit
  for (cs in cases) for (type in types) for (method in c("chunks", "pushdown")) {
    if (method == "pushdown" && cs$family$link == "probit")
      next
    info <- paste(deparse(cs$f), cs$family$family, cs$family$link, type, method)
    db <- biasReducedDB(cs$f, cs$family, con, "rows", weights = cs$weights, type = type,
                        method = method, chunksize = 37, epsilon = 1e-10)
    d$.w <- if (is.null(cs$weights)) 1 else d[[cs$weights]]
    mem <- glm(cs$f, cs$family, d, weights = .w, method = "biasReducedFit", type = type,
               epsilon = 1e-10)
    expect_equal(db$method, method)
    expect_equal(coef(db), coef(mem), tolerance = 1e-8, info = info)
    expect_equal(sqrt(diag(vcov(db))), sqrt(diag(vcov(mem))), tolerance = 1e-8, info = info)
    for (f in list(deviance, AIC, BIC, nobs, df.residual, function(m) m$null.deviance,
                   function(m) m$df.null, function(m) as.numeric(logLik(m))))
      expect_equal(f(db), f(mem), tolerance = 1e-8, info = info)
    expect_equal(db$dispersion, mem$dispersion, tolerance = 1e-8, info = info)
    expect_equal(predict(db, nd, type = "response"), predict(mem, nd, type = "response"),
                 tolerance = 1e-8, info = info)
    expect_true(db$converged)
  }
  # the estimate solves the adjusted score equations, evaluated in plain R
  for (cs in cases[c(1, 4, 8)]) for (type in types) {
    db <- biasReducedDB(cs$f, cs$family, con, "rows", type = type, chunksize = 37)
    mem <- glm(cs$f, cs$family, d, method = "biasReducedFit", type = type)
    mem$coefficients <- coef(db)
    mem$dispersion <- db$dispersion
    score <- adjustedScore(mem, type)
    expect_lt(max(abs(score)), 1e-6 * max(1, abs(colSums(model.matrix(mem)))),
              label = paste(deparse(cs$f), type))
  }
})

test_that("a chunked fit codes factors, interactions, offsets and weights as glm does", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  d <- continuousRows(300, seed = 5)
  # an interaction with an empty cell, whose column is aliased
  d$g[d$g == "hi" & d$x > 1] <- "mid"
  d$h <- ifelse(d$x > 1, "top", sample(c("p", "q"), 300, TRUE))
  d$lt <- log(d$t)
  d$x[c(4, 50)] <- NA
  d$g[50:52] <- NA
  con <- sqliteTable(d)
  on.exit(DBI::dbDisconnect(con))
  mem <- glm(cnt ~ z + g * h, poisson, d, offset = lt, weights = w, method = "biasReducedFit")
  nd <- d[c(1, 9, 77), ]
  for (method in c("chunks", "pushdown")) {
    expect_message(
      db <- biasReducedDB(cnt ~ z + g * h, poisson, con, "rows", offset = "lt", weights = "w",
                          chunksize = 41, method = method),
      "3 rows with NULL in a used column left out")
    expect_identical(is.na(coef(db)), is.na(coef(mem)), info = method)
    expect_true(anyNA(coef(db)))
    expect_equal(coef(db), coef(mem), tolerance = 1e-8, info = method)
    expect_equal(sqrt(diag(vcov(db))), sqrt(diag(vcov(mem))), tolerance = 1e-8, info = method)
    expect_equal(c(deviance(db), AIC(db), db$null.deviance, nobs(db)),
                 c(deviance(mem), AIC(mem), mem$null.deviance, nobs(mem)), tolerance = 1e-8,
                 info = method)
    expect_equal(db$omitted, 3)
    expect_equal(db$rows, 297)
    expect_equal(suppressWarnings(predict(db, nd)), suppressWarnings(predict(mem, nd)),
                 tolerance = 1e-8, info = method)
  }
  # without an intercept, the null deviance is that of the offset alone
  expect_message(db0 <- biasReducedDB(yn ~ 0 + x + g, gaussian, con, "rows", type = "median",
                                      method = "chunks", chunksize = 50),
                 "4 rows with NULL")
  mem0 <- glm(yn ~ 0 + x + g, gaussian, d, method = "biasReducedFit", type = "median")
  expect_equal(c(coef(db0), db0$null.deviance, db0$dispersion, AIC(db0)),
               c(coef(mem0), mem0$null.deviance, mem0$dispersion, AIC(mem0)), tolerance = 1e-8)
  # the intercept alone is its own null model
  db1 <- suppressMessages(biasReducedDB(b ~ 1, binomial, con, "rows", method = "chunks"))
  mem1 <- glm(b ~ 1, binomial, d, method = "biasReducedFit")
  expect_equal(c(coef(db1), db1$null.deviance), c(coef(mem1), mem1$null.deviance),
               tolerance = 1e-8)
})

test_that("the chunked path is chosen for continuous covariates and other families", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  d <- continuousRows(200)
  con <- sqliteTable(d)
  on.exit(DBI::dbDisconnect(con))
  expect_equal(biasReducedDB(b ~ x, binomial, con, "rows")$method, "chunks")
  expect_equal(biasReducedDB(b ~ g + w, binomial, con, "rows")$method, "groups")
  expect_equal(biasReducedDB(yn ~ g, gaussian, con, "rows")$method, "chunks")
  # forcing either path gives the same fit
  fg <- biasReducedDB(b ~ g + w, binomial, con, "rows", method = "groups")
  fc <- biasReducedDB(b ~ g + w, binomial, con, "rows", method = "chunks", chunksize = 64)
  expect_equal(coef(fc), coef(fg), tolerance = 1e-8)
  expect_equal(c(AIC(fc), deviance(fc)), c(AIC(fg), deviance(fg)), tolerance = 1e-8)
  # each pass sends the query again, and trace shows it
  out <- capture.output(fc <- biasReducedDB(b ~ x + g, binomial, con, "rows", trace = TRUE,
                                           chunksize = 64))
  expect_equal(sum(grepl("^SQL: SELECT", out)), fc$passes + 1)
  expect_equal(sum(grepl("^iteration", out)), fc$iter)
  expect_match(fc$sql[["rows"]], "^SELECT")
  # Wald intervals, said so; profiles refused
  expect_message(ci <- confint(fc), "Wald intervals")
  expect_equal(ci, confint.default(fc))
  expect_error(confint(fc, method = "profile"), "not available for a fit by chunks")
  expect_error(anova(fc), "anova\\(\\) of a fit in a database is not available")
  s <- summary(fc)
  expect_output(print(s), "Type of estimator: mean")
  expect_output(print(s), "passes over 200 rows")
  expect_output(print(fc), "passes over 200 rows")
})

test_that("bad input to the chunked path is named, and the query is always cleared", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  d <- continuousRows(100)
  d$s <- sample(c("u", "v"), 100, TRUE)
  d$neg <- -d$yg
  con <- sqliteTable(d)
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "empty", d[0, ])
  ch <- function(...) biasReducedDB(..., con = con, table = "rows", method = "chunks",
                                    chunksize = 30)
  cases <- list(
    list(quote(ch(b ~ x + nothing, binomial)), "column 'nothing' not in table 'rows'"),
    list(quote(ch(s ~ x, binomial)), "response 's' must be a numeric column"),
    list(quote(biasReducedDB(yn ~ x, gaussian, con, "empty")), "table 'empty' has no rows"),
    list(quote(ch(b ~ x, quasibinomial)), "does not fit the quasibinomial family"),
    list(quote(ch(neg ~ x, Gamma)), "non-positive values not allowed"),
    list(quote(ch(b ~ x, binomial, type = "correction")), "\"correction\" is not taken"),
    list(quote(ch(b ~ poly(x, 2), binomial)), "coding depends on the data"),
    list(quote(biasReducedDB(b ~ x, binomial, con, "rows", chunksize = 0)), "'chunksize' must be"),
    list(quote(ch(b ~ x, binomial, weights = "s")), "weights column 's' must be numeric"),
    list(quote(biasReducedDB(b ~ x, binomial("probit"), con, "rows", method = "pushdown")),
         "cannot compute the binomial family with the probit link in SQL"),
    list(quote(biasReducedDB(b ~ poly(x, 2), binomial, con, "rows", method = "pushdown")),
         "\"pushdown\" takes terms of numeric and text columns"),
    list(quote(biasReducedDB(neg ~ x, Gamma, con, "rows", method = "pushdown")),
         "non-positive values not allowed"),
    list(quote(biasReducedDB(yn ~ x, gaussian, con, "empty", method = "pushdown")),
         "table 'empty' has no rows"))
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
    # no result set is left open: a new query runs without RSQLite's warning
    expect_silent(DBI::dbGetQuery(con, "SELECT COUNT(*) FROM rows"))
  }
})
