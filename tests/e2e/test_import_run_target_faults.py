"""`import --run` against a target API that misbehaves: a silent endpoint, a creation whose answer
is lost, transient 5xx/429 answers and a kept-alive connection closed without an answer. Each case
checks the console lines, what the target holds afterwards and what the stand-in received."""

import os
import re
import shutil
import unittest

from stack import ORG_ID, ORG_PATH, ImportRunCase, Lines as L

APP = {"path": "faults/app", "id": 501, "default_branch": "main",
       "git": {"branches": {"main": 2, "dev": 1}, "tags": ["v1"]}}
GONE = {"path": "faults/gone", "id": 502, "default_branch": "main", "git": {"branches": {"main": 1}}}

STALL = 2  # seconds; set in the configuration of every run here


def nonce(entry):
    return next(v for k, v in entry["headers"] if k.lower() == "x-qrn-signature-nonce")


class ImportRunTargetFaultsTest(ImportRunCase):
    PROJECTS = [APP, GONE]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A project whose git repository is gone from the server: its copy fails after creation.
        shutil.rmtree(cls.stack.source_dir("faults/gone"))

    def setUp(self):
        self.stack.pelmar_reset()
        self.stack.gitlab_reset()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def run_rows(self, rows):
        status, out, err = self.run_import(rows, extra_target={"stallTimeout": STALL, "connectTimeout": 5})
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith(self.head), out)
        self.assertNoSecrets(out, err)
        return out[len(self.head):]

    def ok_lines(self, src, dst):
        workdir = os.path.join(self.workdir, dst)
        return (L.task_start(src, dst) + L.job("仓库同步", dst) + L.job_start("Git数据同步", dst) +
                L.clone(self.stack.source_url(src), self.stack.target_url(ORG_PATH + "/" + dst)) +
                L.fetch(self.stack.source_url(src), workdir) + L.clean(workdir) + L.job_end("Git数据同步", dst) +
                L.job("Webhook迁移", dst) + L.job("保护分支迁移", dst) + L.job("成员迁移", dst) + L.task_ok(src, dst))

    def creation_failed(self, src, dst, reason):
        """The lines of a task whose creation failed, as they have always been."""
        return (re.escape(L.task_start(src, dst) + L.job_start("仓库同步", dst) +
                          L.failed("调用 Pelmar CreateProject 创建 %s 仓库失败，错误信息：" % dst)[:-1]) + reason + "\n" +
                re.escape(L.job_end("仓库同步", dst, ok=False) + L.task_blocked(src, dst)))

    def target_paths(self, prefix):
        return sorted(r["pathWithNamespace"] for r in self.stack.pelmar_state()["repos"]
                      if r["pathWithNamespace"].startswith(ORG_PATH + "/" + prefix))

    def test_silent_creation_endpoint_ends_at_the_stall_limit(self):
        self.stack.pelmar_fault(action="CreateRepository", hang=True)
        out = self.run_rows([["faults/app", "silent/app"]])
        self.assertRegex(out, "^" + self.creation_failed("faults/app", "silent/app",
                                                         "no data moved for %d seconds" % STALL) +
                         re.escape(L.summary(1, ["faults/app"])) + "$")
        (sent,) = self.stack.pelmar_requests("CreateRepository")
        self.assertEqual(sent["status"], "hung")
        # The answer was lost, so the path was looked up: nothing there, the failure stands.
        self.assertEqual(len(self.stack.pelmar_requests("GetRepository")), 1)
        self.assertEqual(self.target_paths("silent/"), [])

    def test_lost_creation_answer_leaves_no_orphan(self):
        # The service creates both repositories but the answers never arrive.
        self.stack.pelmar_fault(action="CreateRepository", drop_after=True, count=2)
        out = self.run_rows([["faults/gone", "lost/fails"], ["faults/app", "lost/ok"]])
        adopted = "创建仓库 [%s] 的应答丢失，但目标端已有该路径的空仓库，视为本任务创建的仓库继续迁移"
        for dst in ("lost/fails", "lost/ok"):
            self.assertRegex(out, re.escape(L.job_start("仓库同步", dst) +
                                            L.failed("调用 Pelmar CreateProject 创建 %s 仓库失败，错误信息：" % dst)[:-1]) +
                             "[^\n]+\n" + re.escape(L.info(adopted % dst) + L.job_end("仓库同步", dst)))
        # The failed copy rolls the adopted repository back; the other task migrates as usual.
        (removed,) = self.stack.pelmar_requests("RemoveProject")
        self.assertIn(L.rollback(ORG_ID, removed["path"].split("/")[4]) + L.job_end("Git数据同步", "lost/fails", ok=False) +
                      L.task_blocked("faults/gone", "lost/fails"), out)
        rest = self.ok_lines("faults/app", "lost/ok").split(L.job("仓库同步", "lost/ok"), 1)[1]
        self.assertTrue(out.endswith(L.job_end("仓库同步", "lost/ok") + rest + L.summary(2, ["faults/gone"])), out)
        self.assertEqual(self.target_paths("lost/"), [ORG_PATH + "/lost/ok"])
        self.assertSameRefs("faults/app", ORG_PATH + "/lost/ok")
        self.assertEqual(len(self.stack.pelmar_requests("CreateRepository")), 2)

    def test_transient_answers_to_read_only_calls_are_retried(self):
        self.stack.pelmar_fault(action="GetPelmarOrganization", status=503, count=2)
        self.stack.pelmar_fault(action="GetRepository", status=429, retry_after="1", count=1)
        out = self.run_rows([["faults/app", "retry/app"]])
        # Nothing of the retries shows: the run prints what an undisturbed run prints.
        self.assertEqual(out, self.ok_lines("faults/app", "retry/app") + L.summary(1, []))
        self.assertSameRefs("faults/app", ORG_PATH + "/retry/app")
        for action, faulted in (("GetPelmarOrganization", 2), ("GetRepository", 1)):
            sent = self.stack.pelmar_requests(action)
            self.assertEqual([e["status"] for e in sent[:faulted + 1]], [503 if faulted == 2 else 429] * faulted + [200])
            # Every attempt is a new request with its own nonce, accepted by the service.
            self.assertEqual(len({nonce(e) for e in sent}), len(sent))

    def test_post_on_a_closed_kept_alive_connection_is_sent_once(self):
        self.stack.pelmar_fault(action="CreateRepository", drop_connection=True, reused_only=True)
        out = self.run_rows([["faults/app", "keepalive/app"]])
        self.assertRegex(out, "^" + self.creation_failed(
            "faults/app", "keepalive/app",
            re.escape("the connection was closed before an answer arrived (the request is not sent a second time)")) +
            re.escape(L.summary(1, ["faults/app"])) + "$")
        (sent,) = self.stack.pelmar_requests("CreateRepository")
        self.assertEqual(sent["status"], "dropped")
        self.assertGreater(sent["connection_request"], 1)
        self.assertEqual(self.target_paths("keepalive/"), [])

    def test_failed_read_back_after_creation_removes_the_new_repository(self):
        # The read-back after the creation is the first GetRepository of a task: each way it can
        # fail leaves the repository made, so the task removes it by the id the creation answered.
        cases = [
            ("no repository in the answer", dict(drop_member="repository")),
            ("success false", dict(success_false=True)),
            ("not found", dict(status=404, code="RepositoryNotFound", message="repository not found")),
            ("5xx on every attempt", dict(status=503, count=4)),
        ]
        for i, (name, fault) in enumerate(cases):
            with self.subTest(name):
                self.stack.pelmar_reset()
                dst = "readback/app%d" % i
                self.stack.pelmar_fault(action="GetRepository", **fault)
                out = self.run_rows([["faults/app", dst]])
                (created,) = self.stack.pelmar_requests("CreateRepository")
                (removed,) = self.stack.pelmar_requests("RemoveProject")
                pid = removed["path"].split("/")[4]
                self.assertIn(L.warning("仓库 %s 创建后无法读回，终止迁移并尝试回滚，开始清理Pelmar的仓库 %s/%s"
                                        % (dst, ORG_ID, pid)) +
                              L.success("清理Pelmar的仓库 %s/%s 成功，请流程结束后再单独针对失败仓库进行迁移" % (ORG_ID, pid)) +
                              L.job_end("仓库同步", dst, ok=False) + L.task_blocked("faults/app", dst), out)
                self.assertTrue(out.endswith(L.summary(1, ["faults/app"])), out)
                # Removed once, by the task's own repository id, and nothing is left at the path.
                self.assertEqual(self.target_paths("readback/"), [])
                self.assertNotIn("Git数据迁移失败", out)

    def test_visibility_that_differs_is_named_in_the_rollback_warning(self):
        self.stack.pelmar_fault(action="GetRepository", drop_member="repository.visibilityLevel")
        out = self.run_rows([["faults/app", "vis/app", "10"]])
        (removed,) = self.stack.pelmar_requests("RemoveProject")
        pid = removed["path"].split("/")[4]
        self.assertIn(L.failed("仓库 vis/app 创建后读回的可见性为 0，而不是请求的 10") +
                      L.warning("仓库 vis/app 的可见性与请求的不一致（请求 10，读回 0），终止迁移并尝试回滚，开始清理Pelmar的仓库 %s/%s"
                                % (ORG_ID, pid)) +
                      L.success("清理Pelmar的仓库 %s/%s 成功，请流程结束后再单独针对失败仓库进行迁移" % (ORG_ID, pid)), out)
        self.assertNotIn("Git数据迁移失败", out)
        self.assertEqual(self.target_paths("vis/"), [])


if __name__ == "__main__":
    unittest.main()
